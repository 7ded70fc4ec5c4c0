#include "session_cache.hpp"

#include "cache_format.hpp"
#include "files.hpp"
#include "perch_scan.hpp"
#include "unknown_sessions.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

constexpr std::size_t cache_limit = 4 * 1024 * 1024;
// A temporary file of a cache rewrite older than this belongs to a writer that died.
constexpr std::chrono::seconds stale_temp_age{60};

// The cache's text; std::nullopt when it is missing or cannot be read (warned about).
std::optional<std::string> read_cache_text(const std::filesystem::path& file, const warn_fn& warn) {
    try {
        return read_file(file, cache_limit);
    } catch (const std::system_error& e) {
        warn(std::string("ignoring session cache: ") + e.what());
        return std::nullopt;
    }
}

void warn_corrupt(const std::filesystem::path& file, const warn_fn& warn) {
    warn("ignoring corrupt session cache " + file.string());
}

// Rewrites the cache with what a scan learned, under a lock on the agents directory so that
// concurrent lookups merge their entries rather than overwrite each other's: the cache is read
// again under the lock and changed only where this scan knows better. Also removes temporary
// files of rewriters that died, and remembers an unknown session until the directory changes.
void record_scan(const data_home& home, const agents_directory& agents, const timespec& scanned_at,
                 std::string_view session, const std::optional<std::string>& agent,
                 const std::vector<std::string>& with_info, const std::vector<std::string>& temps,
                 const warn_fn& warn) {
    directory_lock lock(home.agents_dir());
    if (!lock.try_lock_for(std::chrono::seconds(1))) {
        warn("another lookup has held " + home.agents_dir().string() +
             " for more than a second; session cache left as it is");
        return;
    }

    // Read before this lookup writes anything: a directory changed since the scan began may hold
    // a perch registered while the scan ran, and the scan cannot vouch for a miss then.
    struct stat dir_now {};
    const bool unchanged_since_scan = ::fstat(agents.fd(), &dir_now) == 0 &&
                                      dir_now.st_mtim.tv_sec == scanned_at.tv_sec &&
                                      dir_now.st_mtim.tv_nsec == scanned_at.tv_nsec;

    const auto now = std::chrono::system_clock::now();
    for (const auto& name : temps) {
        struct stat st {};
        if (::fstatat(agents.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) + stale_temp_age < now) {
            ::unlinkat(agents.fd(), name.c_str(), 0);
        }
    }

    const auto cache_file = home.session_cache();
    // Read again under the lock; its problems were reported by the lookup.
    const auto text = read_cache_text(cache_file, [](std::string_view) {});
    session_map cache;
    // A cache that could not be parsed is replaced even when this scan learned nothing.
    bool changed = false;
    if (text) {
        if (auto parsed = parse_session_cache(*text)) {
            cache = std::move(*parsed);
        } else {
            changed = true;
        }
    }
    auto hit = cache.find(session);
    if (agent) {
        changed = changed || hit == cache.end() || hit->second != *agent;
        cache.insert_or_assign(std::string(session), *agent);
    } else if (hit != cache.end()) {
        cache.erase(hit);
        changed = true;
    }
    // Entries of perches that are gone would otherwise pile up forever. A perch whose info.json
    // the scan just opened is still there; any other entry costs a stat, which this path, already
    // paying for a scan, can afford.
    for (auto it = cache.begin(); it != cache.end();) {
        // A name the scan opened was a safe one already.
        const bool gone = !std::binary_search(with_info.begin(), with_info.end(), it->second) &&
                          (!is_safe_component(it->second) || !agents.has_info(it->second));
        if (gone) {
            it = cache.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        try {
            replace_file(cache_file, format_session_cache(cache));
        } catch (const std::system_error& e) {
            // The answer is still right; only the next lookup will be slower.
            warn(e.what());
        }
    }
    if (agent) {
        return;
    }
    if (!unchanged_since_scan) {
        return; // the next miss scans again rather than trust this one for 30 s
    }
    // Written after the cache, whose rename changes the directory too.
    try {
        remember_unknown_session(home.agents_dir(), home.unknown_sessions(), session);
    } catch (const std::system_error& e) {
        warn(e.what());
    }
}

} // namespace

std::optional<std::string> find_agent(const data_home& home, std::string_view session,
                                      const warn_fn& warn) {
    const auto cache_file = home.session_cache();
    const auto text = read_cache_text(cache_file, warn);
    // A hit looks up its one entry; only a miss, which rewrites the cache, needs the whole map.
    if (text) {
        auto entry = lookup_session_cache(*text, session);
        if (entry.corrupt) {
            warn_corrupt(cache_file, warn);
        }
        if (entry.agent && is_safe_component(*entry.agent) &&
            perch_carries_session(home.agents_dir() / *entry.agent, session)) {
            return std::move(entry.agent);
        }
    }
    // A session no perch carries (a host session that is no agent) would otherwise cost a scan
    // of every perch on every prompt.
    if (read_unknown_sessions(home.agents_dir(), home.unknown_sessions()).contains(session)) {
        return std::nullopt;
    }

    const agents_directory agents(home.agents_dir());
    // The directory's time before the scan, so that a perch registered during it is not
    // remembered as unknown.
    struct stat before_scan {};
    if (::fstat(agents.fd(), &before_scan) != 0) {
        before_scan.st_mtim = {0, -1}; // never equal: nothing is remembered
    }
    std::vector<std::string> with_info;
    std::vector<std::string> temps;
    auto agent = scan_perches(agents, session, with_info, temps, warn);
    record_scan(home, agents, before_scan.st_mtim, session, agent, with_info, temps, warn);
    return agent;
}

} // namespace vesk
