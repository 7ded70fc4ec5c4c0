// Finding which perch of the agents directory carries a session, by reading the perches'
// info.json files: the slow path of an agent lookup, and what confirms a cache hit or a session
// remembered as unknown. Owns which entries count as perches, how a registration is read, which
// perch wins when several carry one session, and the stamps that tell a later lookup whether a
// registration changed since. Throws std::system_error when the agents directory cannot be
// opened or listed; a perch that cannot be read is warned about and skipped.
#pragma once

#include "diagnostics.hpp"
#include "files.hpp"
#include "json_members.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace vesk {

// The largest info.json read. A registration is normally a few hundred bytes; the cap only keeps
// a stray huge file from stalling every prompt.
inline constexpr std::size_t info_limit = 1024 * 1024;

// How long an info.json must have been left as it is before a lookup's memory of it is trusted.
// A file changed twice within one tick of the file system's clock keeps its change time, so a
// lookup could not tell the second change from the first; two seconds cover the coarsest clocks
// of common file systems.
inline constexpr std::int64_t settle_seconds = 2;

// The session an info.json carries: its session_id member, a JSON string (bytes that are not
// UTF-8 elsewhere in the file are allowed; in the session they make it one no payload can name).
json_member registration_session(std::string_view info_text, bool& readable);

// Why no hook-check could find an agent by this info.json; empty when one can.
std::string registration_problem(std::string_view info_text);

enum class info_match { yes, no, unreadable };

// Whether the text of an info.json names `session` as its session_id; `unreadable` when it is
// not a JSON object.
info_match match_info(std::string_view info_text, std::string_view session);

// The identity of one perch's info.json as a lookup saw it, or why it could not see it: an
// info.json written, replaced, created or removed since has another.
struct info_stamp {
    int error = 0; // 0 when the file was there, else the errno of looking at it
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;

    static info_stamp of(const struct stat& st) noexcept;
    bool operator==(const info_stamp&) const = default;
    // Whether the file changed last before `seconds` (a time of the file system's clock).
    bool settled_before(std::int64_t seconds) const noexcept {
        return error == 0 && ctime_sec < seconds;
    }
    // "dev.ino.sec.nsec", as the session cache keeps it.
    std::string text() const;
    static std::optional<info_stamp> parse(std::string_view text) noexcept;
};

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

    // The entries that can be perches, in name order. A perch that is a symbolic link is left
    // out with a warning. `temps` receives the names of temporary files of cache rewrites.
    std::vector<std::string> perch_names(const warn_fn& warn,
                                         std::vector<std::string>& temps) const;

    // Reads the perch `name`'s info.json: whether it carries `session`, and its stamp.
    info_match read_info(const std::string& name, std::string_view session, info_stamp& stamp,
                         const warn_fn& warn) const;

    // The stamp of the perch `name`'s info.json, without reading it.
    info_stamp stamp_of(const std::string& name) const;

    // A number that changes whenever a perch appears or goes or any info.json changes: the
    // perches listed and each info.json stamped, as a scan would see them.
    std::uint64_t fingerprint() const;

private:
    // Calls `visit(name, type)` for every entry that may be a perch (a safe name; a directory, a
    // link or of unknown type), in the order of the file system; `temps`, when given, receives
    // the temporary files of cache rewrites.
    template <typename Visit> void each_perch(Visit&& visit, std::vector<std::string>* temps) const;

    directory dir_;
    // Scratch for the per-perch calls: the paths of the perch being read, kept to reuse their
    // storage.
    mutable std::string relative_;
    mutable std::string shown_;
};

// What a scan of every perch found for one session.
struct scan_result {
    // The perch that carries the session and has left its info.json unchanged the longest (the
    // first by name among equals); std::nullopt when none carries it.
    std::optional<std::string> agent;
    info_stamp agent_stamp;
    // Stamps of files changed before this time (of the file system's clock) are settled: a later
    // lookup may trust them to change whenever their file does.
    std::int64_t settled_before = 0;
    // Every info.json was settled, so a later lookup may trust what the scan found for as long
    // as the registry's fingerprint stays the same.
    bool settled = true;
    std::uint64_t fingerprint = 0;      // of the registry as the scan saw it
    std::vector<std::string> with_info; // in name order, the perches whose info.json was there
    std::vector<std::string> temps;
};

scan_result scan_perches(const agents_directory& agents, std::string_view session,
                         const warn_fn& warn);

// The file system's present time in whole seconds, read from the clock it stamps files with.
std::int64_t file_clock_seconds() noexcept;

} // namespace vesk
