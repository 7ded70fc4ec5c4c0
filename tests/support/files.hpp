// Whole-file reads and writes and the existence test the cases use on the sandbox's files.
// write_file throws setup_error naming the path and what is in its way; read_text_file aborts
// the case (check_failure) when the tool left anything but a regular file of UTF-8 text within
// the limit, path_exists when it cannot tell or the folder it looks in is gone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace hook_chain {

// Replaces the whole file with `content`; returns the error, or none.
std::error_code write_whole_file(const std::filesystem::path& file,
                                 std::string_view content) noexcept;

// Replaces the whole file with `content`.
void write_file(const std::filesystem::path& file, std::string_view content);

// The most the suite reads of one file.
inline constexpr std::size_t sandbox_read_limit = std::size_t{16} << 20;

// Reads the whole file, which the tool may have replaced with anything: it is opened without
// following a symbolic link on its path and without blocking, and must be a regular file of at
// most sandbox_read_limit bytes holding valid UTF-8. Anything else (a FIFO, a link to
// /dev/zero, a file that keeps growing) aborts the case at the line that asked for it, naming
// the path.
std::string read_text_file(const std::filesystem::path& file,
                           std::source_location where = std::source_location::current());

// True when the path can be queried, links followed: how a marker file is present, and how a
// case sees that the tool wrote a file such as the session cache. False only when it is absent
// (ENOENT) from a folder that is there. Any other error aborts the case with the path and the
// reason, and so does a folder that is gone: the tool removed it.
bool path_exists(const std::filesystem::path& file,
                 std::source_location where = std::source_location::current());

// Aborts the case when `path`, which the case laid out, is gone after a tool run (the tool
// removed it) or cannot be looked at.
void check_still_there(const std::filesystem::path& path,
                       std::source_location where = std::source_location::current());

// What keeps `path` from being made: "; <ancestor> is a regular file" (a symbolic link, ...) for
// the nearest ancestor that is there and is no folder; empty when there is none.
std::string what_is_in_the_way(const std::filesystem::path& path);

} // namespace hook_chain
