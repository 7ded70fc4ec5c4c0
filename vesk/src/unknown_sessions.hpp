// The memory of sessions no perch carried: `<agents dir>/.session-unknown`, so that a host
// session that is no agent does not cost a read of every perch on every prompt. The list speaks
// for the registry as a scan saw it, named by the registry's fingerprint (perch_scan.hpp): once a
// perch appears or goes or any info.json changes, the fingerprint differs and the list is not
// trusted. Reading never throws (a file that cannot be read is simply empty); remembering throws
// std::system_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace vesk {

using session_set = std::set<std::string, std::less<>>;

struct unknown_sessions {
    std::uint64_t fingerprint = 0;
    session_set sessions;
};

// The list and the fingerprint it was made for; empty when there is none.
unknown_sessions read_unknown_sessions(const std::filesystem::path& file);

// Adds `session` to the list made for `fingerprint` (a list made for another registry is
// dropped, and one grown too long starts afresh).
void remember_unknown_session(const std::filesystem::path& file, std::uint64_t fingerprint,
                              std::string_view session);

} // namespace vesk
