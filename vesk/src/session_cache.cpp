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

// An entry of the cache: the agent, and the stamp its info.json had when a scan found it the
// session's agent ("agent/dev.ino.sec.nsec"). An entry without a stamp only names the agent the
// last scan found; it is not trusted on its own.
struct cache_entry {
    std::string agent;
    std::optional<info_stamp> stamp;
};

cache_entry entry_of(std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) {
        return {std::string(value), std::nullopt};
    }
    return {std::string(value.substr(0, slash)), info_stamp::parse(value.substr(slash + 1))};
}

std::string value_of(const std::string& agent, const std::optional<info_stamp>& stamp) {
    return stamp ? agent + '/' + stamp->text() : agent;
}

// Whether the entry still names the session's agent: its info.json is the very file the scan
// stamped, unchanged since, and carries the session. Any perch that claimed the session since
// changed its info.json later, so it does not take the session over.
bool confirmed(const std::filesystem::path& agents_dir, const cache_entry& entry,
               std::string_view session) {
    if (!entry.stamp || !is_safe_component(entry.agent)) {
        return false;
    }
    const auto info = agents_dir / entry.agent / info_file_name;
    try {
        struct stat st {};
        const fd_guard fd = open_without_links(AT_FDCWD, info.native(), info.native(), st);
        if (!fd || info_stamp::of(st) != *entry.stamp) {
            return false;
        }
        const auto text = read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), info_limit,
                                         info.native());
        return match_info(text, session) == info_match::yes;
    } catch (const std::system_error&) {
        return false;
    }
}

// Rewrites the cache with what a scan learned, under a lock on the agents directory so that
// concurrent lookups merge their entries rather than overwrite each other's: the cache is read
// again under the lock and changed only where this scan knows better. Also removes temporary
// files of rewriters that died, and remembers a session no perch carries.
void record_scan(const data_home& home, const agents_directory& agents, std::string_view session,
                 const scan_result& scan, const warn_fn& warn) {
    directory_lock lock(home.agents_dir());
    if (!lock.try_lock_for(std::chrono::seconds(1))) {
        warn("another lookup has held " + home.agents_dir().string() +
             " for more than a second; session cache left as it is");
        return;
    }

    const auto now = std::chrono::system_clock::now();
    for (const auto& name : scan.temps) {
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
    if (scan.agent) {
        // Stamped only when the file had been left as it is long enough for a later change to
        // show in its stamp.
        const std::string value =
            value_of(*scan.agent, scan.agent_stamp.settled_before(scan.settled_before)
                                      ? std::optional<info_stamp>(scan.agent_stamp)
                                      : std::nullopt);
        changed = changed || hit == cache.end() || hit->second != value;
        cache.insert_or_assign(std::string(session), value);
    } else if (hit != cache.end()) {
        cache.erase(hit);
        changed = true;
    }
    // Entries of perches that are gone would otherwise pile up forever. A scan saw every perch.
    for (auto it = cache.begin(); it != cache.end();) {
        const std::string agent = entry_of(it->second).agent;
        if (!std::binary_search(scan.with_info.begin(), scan.with_info.end(), agent)) {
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
    if (scan.agent || !scan.settled) {
        return; // a registry that is still changing is read again by the next miss
    }
    try {
        remember_unknown_session(home.unknown_sessions(), scan.fingerprint, session);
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
        auto found = lookup_session_cache(*text, session);
        if (found.corrupt) {
            warn("ignoring corrupt session cache " + cache_file.string());
        }
        if (found.agent) {
            auto entry = entry_of(*found.agent);
            if (confirmed(home.agents_dir(), entry, session)) {
                return std::move(entry.agent);
            }
        }
    }

    const agents_directory agents(home.agents_dir());
    // A session no perch carries (a host session that is no agent) would otherwise cost a read
    // of every perch on every prompt: stamping them is cheaper.
    if (const auto unknown = read_unknown_sessions(home.unknown_sessions());
        unknown.sessions.contains(session) && unknown.fingerprint == agents.fingerprint()) {
        return std::nullopt;
    }
    const scan_result scan = scan_perches(agents, session, warn);
    record_scan(home, agents, session, scan, warn);
    return scan.agent;
}

} // namespace vesk
