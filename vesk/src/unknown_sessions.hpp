// The memory of sessions no perch carried: `<agents dir>/.session-unknown`, one session per
// line, so that a host session that is no agent does not cost a scan of every perch on every
// prompt. It speaks for the agents directory only as long as the directory is unchanged (its
// modification time is stamped with the directory's) and for a bounded time. Reading never
// throws (a file that cannot be read is simply empty); remembering throws std::system_error.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vesk {

using session_set = std::set<std::string, std::less<>>;

// The sessions of the list while it still speaks for the agents directory; empty otherwise.
session_set read_unknown_sessions(const std::filesystem::path& agents_dir,
                                  const std::filesystem::path& file);

// Adds `session` to the list (starting afresh when it has grown too long) and stamps it with
// the agents directory's modification time.
void remember_unknown_session(const std::filesystem::path& agents_dir,
                              const std::filesystem::path& file, std::string_view session);

} // namespace vesk
