// Whole-file reads and writes and the existence test the cases use on the sandbox's files.
// write_file throws std::system_error naming the path; read_text_file aborts the case
// (check_failure) when the tool left text that is not UTF-8.
#pragma once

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

// Reads the whole file. Text that is not valid UTF-8 aborts the case at the line that asked for
// it: the bytes came from the tool.
std::string read_text_file(const std::filesystem::path& file,
                           std::source_location where = std::source_location::current());

// True when the path can be queried, links followed: how a marker file is present, and how a
// case sees that the tool wrote a file such as the session cache.
bool path_exists(const std::filesystem::path& file) noexcept;

} // namespace hook_chain
