// The text of the session cache: a compact JSON object mapping session id to agent id. Owns
// reading it (a hand parser for the form this tool writes, the general parser for any other),
// finding one session without building the map, and writing it. Throws only std::bad_alloc.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using session_map = std::map<std::string, std::string, std::less<>>;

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

// The cache's text for a map: compact JSON, keys in order.
std::string format_session_cache(const session_map& cache);

} // namespace vesk
