#include "session_cache.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace vesk {
namespace {

// info.json is a few hundred bytes; the cap keeps a stray huge file from stalling every prompt.
constexpr std::size_t info_limit = 64 * 1024;
constexpr std::size_t cache_limit = 4 * 1024 * 1024;
constexpr std::size_t unknown_limit = 256 * 1024;
// How long a session no perch carried is taken as unknown without a scan, unless the agents
// directory changes first. An agent may write its session into an existing perch's info.json,
// which the directory does not notice; this bounds how long such a session goes unrecognised.
constexpr std::chrono::seconds unknown_lifetime{30};
constexpr std::size_t max_unknown_sessions = 512;
// A temporary file of a cache rewrite older than this belongs to a writer that died.
constexpr std::chrono::seconds stale_temp_age{60};
constexpr std::size_t temp_suffix_size = 7; // ".XXXXXX" of mkostemp

// Opens `relative` (below `dir`) for reading, refusing a symbolic link in any of its components
// and anything but a regular file: neither a linked perch nor a FIFO may lead a lookup out of
// the agents directory or stall it. -1 when it does not exist; throws std::system_error else.
int open_without_links(int dir, const std::string& relative, std::string_view shown,
                       struct stat& st) {
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
    static bool unsupported = false;
    if (!unsupported) {
        open_how how{};
        how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(static_cast<int>(fd));
                throw std::system_error(EINVAL, std::generic_category(),
                                        "skipping " + std::string(shown) + ": not a regular file");
            }
            return static_cast<int>(fd);
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            return -1;
        }
        if (errno == ELOOP) {
            throw std::system_error(ELOOP, std::generic_category(),
                                    "refusing to follow a symbolic link to " + std::string(shown));
        }
        // Kernels before 5.6 and some sandboxes lack the call; the two steps below do the same.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open " + std::string(shown));
        }
        unsupported = true;
    }
#endif
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) {
        return open_regular(dir, relative.c_str(), shown, st);
    }
    int parent;
    do {
        parent = ::openat(dir, relative.substr(0, slash).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (parent < 0 && errno == EINTR);
    if (parent < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return -1;
        }
        throw std::system_error(errno, std::generic_category(),
                                errno == ELOOP
                                    ? "refusing to follow a symbolic link to " + std::string(shown)
                                    : "cannot open " + std::string(shown));
    }
    const fd_guard guard(parent);
    return open_regular(parent, relative.c_str() + slash + 1, shown, st);
}

// Reads what open_without_links opens; std::nullopt when it does not exist.
std::optional<std::string> read_without_links(int dir, const std::string& relative,
                                              std::string_view shown, std::size_t limit) {
    struct stat st {};
    const int fd = open_without_links(dir, relative, shown, st);
    if (fd < 0) {
        return std::nullopt;
    }
    const fd_guard guard(fd);
    return read_open_file(fd, static_cast<std::size_t>(st.st_size), limit, shown);
}

// The agents directory, opened once: a scan reaches its thousand info.json files relative to
// it, which spares the kernel the walk down the full path and the tool a path object per file.
class agents_directory {
public:
    explicit agents_directory(const std::filesystem::path& dir) : dir_(dir) {
        do {
            fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) {
            fail(errno);
        }
    }
    agents_directory(const agents_directory&) = delete;
    agents_directory& operator=(const agents_directory&) = delete;
    ~agents_directory() noexcept { ::close(fd_); }

    int fd() const noexcept { return fd_; }
    const std::filesystem::path& path() const noexcept { return dir_; }

    // The entries that can be perches, in name order, so that two perches claiming one session
    // resolve the same way every time. A perch that is a symbolic link is left out with a
    // warning. `temps` receives the names of temporary files of cache rewrites.
    std::vector<std::string> perch_names(const warn_fn& warn,
                                         std::vector<std::string>& temps) const {
        const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            fail(errno);
        }
        DIR* stream = ::fdopendir(fd);
        if (stream == nullptr) {
            const int err = errno;
            ::close(fd);
            fail(err);
        }
        std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (entry == nullptr) {
                if (errno != 0) {
                    fail(errno);
                }
                break;
            }
            const std::string_view name = entry->d_name;
            if (is_temp_name(name)) {
                temps.emplace_back(name);
                continue;
            }
            if (!is_safe_component(name)) {
                continue;
            }
            if (entry->d_type == DT_LNK) {
                warn("skipping " + (dir_ / name).string() +
                     ": a perch must not be a symbolic link");
                continue;
            }
            // Other files are no perches; an unknown type is settled when info.json is opened.
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                names.emplace_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // perch_carries_session for the perch `name` in this directory; `opened` tells whether its
    // info.json was there to read.
    bool carries(const std::string& name, std::string_view session, bool& opened,
                 const warn_fn& warn) const {
        opened = false;
        std::optional<std::string> text;
        try {
            const auto relative = info_of(name);
            std::string shown = dir_.native();
            shown += '/';
            shown += relative;
            text = read_without_links(fd_, relative, shown, info_limit);
        } catch (const std::system_error& e) {
            warn(e.what());
            return false;
        }
        if (!text) {
            return false;
        }
        opened = true;
        return info_carries_session(*text, session);
    }

    // Whether the perch `name` still has its info.json.
    bool has_info(const std::string& name) const {
        struct stat st {};
        return ::fstatat(fd_, info_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    static bool is_temp_name(std::string_view name) {
        for (std::string_view base : {session_cache_name, unknown_sessions_name}) {
            if (name.size() == base.size() + temp_suffix_size && name.starts_with(base) &&
                name[base.size()] == '.') {
                return true;
            }
        }
        return false;
    }

private:
    static std::string info_of(const std::string& name) {
        std::string relative = name;
        relative += '/';
        relative += info_file_name;
        return relative;
    }
    [[noreturn]] void fail(int err) const {
        throw std::system_error(err, std::generic_category(), "cannot list " + dir_.string());
    }

    std::filesystem::path dir_;
    int fd_ = -1;
};

// The first perch in name order that carries the session. `with_info` collects, in name order,
// the perches whose info.json the scan opened, so the cache's pruning need not stat them again.
std::optional<std::string> scan_perches(const agents_directory& agents, std::string_view session,
                                        std::vector<std::string>& with_info,
                                        std::vector<std::string>& temps, const warn_fn& warn) {
    for (auto& name : agents.perch_names(warn, temps)) {
        bool opened = false;
        const bool found = agents.carries(name, session, opened, warn);
        if (opened) {
            with_info.push_back(name);
        }
        if (found) {
            return name;
        }
    }
    return std::nullopt;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The sessions of the unknown-sessions file while it still speaks for the agents directory:
// its modification time was set to the directory's after it was put in place, so any later
// change of the directory (a perch added, removed or renamed) voids it, and so does its age.
std::set<std::string, std::less<>> read_unknown_sessions(const std::filesystem::path& agents_dir,
                                                         const std::filesystem::path& file) {
    std::set<std::string, std::less<>> sessions;
    struct stat dir_st {};
    if (::stat(agents_dir.c_str(), &dir_st) != 0) {
        return sessions;
    }
    struct stat st {};
    int fd = -1;
    try {
        fd = open_regular(AT_FDCWD, file.c_str(), file.native(), st);
    } catch (const std::system_error&) {
        return sessions; // rewritten by the next miss
    }
    if (fd < 0) {
        return sessions;
    }
    const fd_guard guard(fd);
    const auto age = std::time(nullptr) - st.st_ctim.tv_sec;
    if (!same_time(st.st_mtim, dir_st.st_mtim) || age < 0 || age > unknown_lifetime.count()) {
        return sessions;
    }
    std::string text;
    try {
        text =
            read_open_file(fd, static_cast<std::size_t>(st.st_size), unknown_limit, file.native());
    } catch (const std::system_error&) {
        return sessions;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.empty()) {
            sessions.emplace(line);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return sessions;
}

// Stamps a freshly renamed unknown-sessions file with the agents directory's modification time,
// which the rename itself has just set.
void stamp_with_directory(int fd, void* agents_dir) {
    struct stat dir_st {};
    const auto& dir = *static_cast<const std::filesystem::path*>(agents_dir);
    if (::stat(dir.c_str(), &dir_st) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot inspect " + dir.string());
    }
    const timespec times[2] = {{0, UTIME_OMIT}, dir_st.st_mtim};
    if (::futimens(fd, times) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot stamp the list of unknown sessions in " + dir.string());
    }
}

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

// The text between a quote at `pos` and the next quote, when every byte in between is printable
// ASCII other than a backslash: then the JSON string's value is those very bytes. Advances `pos`
// past the closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') {
        return std::nullopt;
    }
    const std::size_t start = ++pos;
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            return text.substr(start, pos++ - start);
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Walks the cache as this tool writes it, `{"session":"agent",...}` with plain strings and no
// whitespace, calling `on_entry(key, value)` for each member in order. Read by hand, since that
// is exact for this form and many times cheaper than the general parser; false hands anything
// else (escapes, non-ASCII, spaces, other values) to it.
template <typename OnEntry> bool walk_plain_cache(std::string_view text, OnEntry on_entry) {
    if (text == "{}") {
        return true;
    }
    if (!text.starts_with('{')) {
        return false;
    }
    std::size_t pos = 1;
    for (;;) {
        auto key = plain_string(text, pos);
        if (!key || pos >= text.size() || text[pos] != ':') {
            return false;
        }
        auto value = plain_string(text, ++pos);
        if (!value || pos >= text.size()) {
            return false;
        }
        on_entry(*key, *value);
        const char next = text[pos++];
        if (next == '}') {
            return pos == text.size();
        }
        if (next != ',') {
            return false;
        }
    }
}

// One session's agent from the cache as this tool writes it, without building the map; the
// last of duplicate keys wins, as in the parsed map.
bool lookup_plain_cache(std::string_view text, std::string_view session,
                        std::optional<std::string>& agent) {
    return walk_plain_cache(text, [&](std::string_view key, std::string_view value) {
        if (key == session) {
            agent.emplace(value);
        }
    });
}

// The cache as this tool writes it, parsed by hand into `out` (the last of duplicate keys wins,
// as in the general parser); false hands anything else to the general parser.
bool parse_plain_cache(std::string_view text, session_map& out) {
    out.clear();
    return walk_plain_cache(text, [&](std::string_view key, std::string_view value) {
        out.insert_or_assign(std::string(key), std::string(value));
    });
}

// nlohmann SAX events for one session's entry in a cache object: values nested deeper than the
// top object are skipped, and a non-string value drops the entry as parse_session_cache does.
class cache_entry_finder {
public:
    using json = nlohmann::json;

    explicit cache_entry_finder(std::string_view session) : session_(session) {}

    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
    bool binary(json::binary_t&) { return value(nullptr); }
    bool string(json::string_t& text) { return value(&text); }
    bool start_object(std::size_t) {
        top_is_object = top_is_object || depth_ == 0;
        value(nullptr);
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            matched_ = name == session_;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool top_is_object = false;
    std::optional<std::string> agent;

private:
    // A top-level value under the session's key replaces whatever an earlier duplicate said.
    bool value(json::string_t* text) {
        if (depth_ == 1 && matched_) {
            if (text != nullptr) {
                agent = std::move(*text);
            } else {
                agent.reset();
            }
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::string_view session_;
    int depth_ = 0;
    bool matched_ = false;
};

} // namespace

bool info_carries_session(std::string_view info_text, std::string_view session) {
    // Without a backslash the text has no escapes, so a session_id equal to `session` appears
    // in it byte for byte between quotes. Most perches of a scan are rejected here, unparsed.
    if (info_text.find('\\') == std::string_view::npos) {
        std::string quoted;
        quoted.reserve(session.size() + 2);
        quoted += '"';
        quoted += session;
        quoted += '"';
        // memmem, not find: it skips ahead by the needle, and a scan calls this per perch.
        if (::memmem(info_text.data(), info_text.size(), quoted.data(), quoted.size()) == nullptr) {
            return false;
        }
    }
    auto json = nlohmann::json::parse(info_text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return false;
    }
    auto it = json.find("session_id");
    return it != json.end() && it->is_string() && it->get_ref<const std::string&>() == session;
}

bool perch_carries_session(const std::filesystem::path& perch, std::string_view session) {
    const auto info = perch / info_file_name;
    std::optional<std::string> text;
    try {
        text = read_without_links(AT_FDCWD, info.native(), info.native(), info_limit);
    } catch (const std::system_error&) {
        return false;
    }
    return text && info_carries_session(*text, session);
}

session_map read_session_cache(const std::filesystem::path& file, const warn_fn& warn) {
    auto text = read_cache_text(file, warn);
    if (!text) {
        return {};
    }
    auto cache = parse_session_cache(*text);
    if (!cache) {
        warn_corrupt(file, warn);
        return {};
    }
    return std::move(*cache);
}

std::optional<session_map> parse_session_cache(std::string_view text) {
    if (session_map plain; parse_plain_cache(text, plain)) {
        return plain;
    }
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    session_map cache;
    for (const auto& [session, agent] : json.items()) {
        if (agent.is_string()) {
            cache.emplace(session, agent.get<std::string>());
        }
    }
    return cache;
}

cache_lookup lookup_session_cache(std::string_view text, std::string_view session) {
    cache_lookup found;
    if (lookup_plain_cache(text, session, found.agent)) {
        return found;
    }
    cache_entry_finder finder(session);
    const bool parsed = nlohmann::json::sax_parse(text, &finder);
    if (!parsed || !finder.top_is_object) {
        return {.corrupt = true, .agent = std::nullopt};
    }
    return {.corrupt = false, .agent = std::move(finder.agent)};
}

std::string format_session_cache(const session_map& cache) {
    // The general encoder writes exactly this for plain strings; by hand it is many times cheaper
    // for a cache of a thousand entries, rewritten after every scan.
    auto plain = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    };
    if (std::all_of(cache.begin(), cache.end(),
                    [&](const auto& entry) { return plain(entry.first) && plain(entry.second); })) {
        std::string text = "{";
        for (const auto& [session, agent] : cache) {
            if (text.size() > 1) {
                text += ',';
            }
            text += '"';
            text += session;
            text += "\":\"";
            text += agent;
            text += '"';
        }
        text += '}';
        return text;
    }
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [session, agent] : cache) {
        json[session] = agent;
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_session_cache(const std::filesystem::path& file, const session_map& cache) {
    replace_file(file, format_session_cache(cache));
}

namespace {

// Rewrites the cache with what a scan learned, under a lock on the agents directory so that
// concurrent lookups merge their entries rather than overwrite each other's: the cache is read
// again under the lock and changed only where this scan knows better. Also removes temporary
// files of rewriters that died, and remembers an unknown session until the directory changes.
void record_scan(const data_home& home, const agents_directory& agents, std::string_view session,
                 const std::optional<std::string>& agent, const std::vector<std::string>& with_info,
                 const std::vector<std::string>& temps, const warn_fn& warn) {
    directory_lock lock(home.agents_dir());
    if (!lock.try_lock_for(std::chrono::seconds(1))) {
        warn("another lookup has held " + home.agents_dir().string() +
             " for more than a second; session cache left as it is");
        return;
    }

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
        const bool gone = !is_safe_component(it->second) ||
                          (!std::binary_search(with_info.begin(), with_info.end(), it->second) &&
                           !agents.has_info(it->second));
        if (gone) {
            it = cache.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) {
        try {
            write_session_cache(cache_file, cache);
        } catch (const std::system_error& e) {
            // The answer is still right; only the next lookup will be slower.
            warn(e.what());
        }
    }
    if (agent) {
        return;
    }
    // Written after the cache, whose rename changes the directory too.
    auto unknown = read_unknown_sessions(home.agents_dir(), home.unknown_sessions());
    if (unknown.size() >= max_unknown_sessions) {
        unknown.clear();
    }
    unknown.emplace(session);
    std::string list;
    for (const auto& s : unknown) {
        list += s;
        list += '\n';
    }
    try {
        auto dir = home.agents_dir();
        replace_file(home.unknown_sessions(), list, stamp_with_directory, &dir);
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
    std::vector<std::string> with_info;
    std::vector<std::string> temps;
    auto agent = scan_perches(agents, session, with_info, temps, warn);
    record_scan(home, agents, session, agent, with_info, temps, warn);
    return agent;
}

} // namespace vesk
