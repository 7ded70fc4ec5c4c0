// Finding the agent that owns a session. Owns the session cache `<agents dir>/.session-cache`
// and its merge: an entry is trusted only while the agent's info.json is the very file the scan
// that wrote the entry found, unchanged, and still carries the session; after a scan the cache
// is reread and rewritten under a lock on the agents directory, so concurrent lookups keep each
// other's entries. Throws std::system_error when the agents directory cannot be listed; cache
// problems are only warned.
#pragma once

#include "diagnostics.hpp"
#include "homes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The agent id (its perch's directory name) for `session`, or std::nullopt when no perch carries
// it; of several perches that carry it, the one whose info.json has gone unchanged the longest.
// A confirmed cache hit reads one info.json, a session remembered as unknown stamps every
// info.json; otherwise every perch is read and the cache rewritten with the answer (or without
// the stale entry). Whatever carries the session when the lookup starts is found.
std::optional<std::string> find_agent(const data_home& home, std::string_view session,
                                      const warn_fn& warn);

} // namespace vesk
