// Finding the agent that owns a session. Owns the session cache `<agents dir>/.session-cache`, a
// compact JSON object mapping session id to agent id: an entry is trusted only after the agent's
// info.json confirms it, and the file is rewritten atomically after a scan. Throws
// std::system_error when the agents directory cannot be listed; cache problems are only warned.
#pragma once

#include "diagnostics.hpp"
#include "homes.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using session_map = std::map<std::string, std::string, std::less<>>;

// Whether the perch's info.json names `session` as its session_id. A missing or broken
// info.json is simply not a match.
bool perch_carries_session(const std::filesystem::path& perch, std::string_view session);

// The cache's text as a map; std::nullopt when it is not a JSON object. Members whose value is
// not a string are dropped.
std::optional<session_map> parse_session_cache(std::string_view text);

// What the cache's text says about one session, found without building the map. Agrees with
// parse_session_cache: `corrupt` when that would return std::nullopt, otherwise `agent` is the
// session's entry in its map (the last of duplicate keys; none when that value is not a string).
struct cache_lookup {
    bool corrupt = false;
    std::optional<std::string> agent;
};
cache_lookup lookup_session_cache(std::string_view text, std::string_view session);

// Whether the text of an info.json names `session` as its session_id.
bool info_carries_session(std::string_view info_text, std::string_view session);

// The cache's text for a map: compact JSON, keys in order.
std::string format_session_cache(const session_map& cache);

// Reads the cache; a missing file is empty, a corrupt one is warned about and read as empty.
session_map read_session_cache(const std::filesystem::path& file, const warn_fn& warn);

void write_session_cache(const std::filesystem::path& file, const session_map& cache);

// The agent id (its perch's directory name) for `session`, or std::nullopt when no perch carries
// it. A confirmed cache hit reads one info.json; otherwise every perch is scanned and the cache
// rewritten with the answer (or without the stale entry).
std::optional<std::string> find_agent(const data_home& home, std::string_view session,
                                      const warn_fn& warn);

} // namespace vesk
