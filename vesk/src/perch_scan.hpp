// Finding which perch of the agents directory carries a session, by reading the perches'
// info.json files: the slow path of an agent lookup, and the check that confirms a cache hit.
// Owns which entries count as perches. Throws std::system_error when the agents directory
// cannot be opened or listed; a perch that cannot be read is warned about and skipped.
#pragma once

#include "diagnostics.hpp"
#include "files.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

enum class info_match { yes, no, unreadable };

// Whether the text of an info.json names `session` as its session_id; `unreadable` when it is
// not JSON even after bytes that are not UTF-8 are read as U+FFFD.
info_match match_info(std::string_view info_text, std::string_view session);

// Whether the text of an info.json names `session` as its session_id.
bool info_carries_session(std::string_view info_text, std::string_view session);

// Whether the perch's info.json names `session` as its session_id. A missing or broken
// info.json is simply not a match.
bool perch_carries_session(const std::filesystem::path& perch, std::string_view session);

// Whether `name` is a temporary file of a rewrite of the session cache or of the list of
// unknown sessions (`<name>.vesk-tmp.<pid>.XXXXXX`), which a scan reports rather than takes for a
// perch.
bool is_temp_name(std::string_view name) noexcept;

// The agents directory, opened once: a scan reaches its thousand info.json files relative to
// it, which spares the kernel the walk down the full path and the tool a path object per file.
class agents_directory {
public:
    explicit agents_directory(const std::filesystem::path& dir);

    int fd() const noexcept { return dir_.fd(); }
    const std::filesystem::path& path() const noexcept { return dir_.path(); }

    // The entries that can be perches, in name order, so that two perches claiming one session
    // resolve the same way every time. A perch that is a symbolic link is left out with a
    // warning. `temps` receives the names of temporary files of cache rewrites.
    std::vector<std::string> perch_names(const warn_fn& warn,
                                         std::vector<std::string>& temps) const;

    // perch_carries_session for the perch `name` in this directory; `opened` tells whether its
    // info.json was there to read.
    bool carries(const std::string& name, std::string_view session, bool& opened,
                 const warn_fn& warn) const;

    // Whether the perch `name` still has its info.json.
    bool has_info(const std::string& name) const;

private:
    directory dir_;
    // Scratch for carries(): the paths of the perch being read, kept to reuse their storage.
    mutable std::string relative_;
    mutable std::string shown_;
};

// The first perch in name order that carries the session. `with_info` collects, in name order,
// the perches whose info.json the scan opened, so the cache's pruning need not stat them again.
std::optional<std::string> scan_perches(const agents_directory& agents, std::string_view session,
                                        std::vector<std::string>& with_info,
                                        std::vector<std::string>& temps, const warn_fn& warn);

} // namespace vesk
