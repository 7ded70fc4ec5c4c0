#include "session_cache.hpp"

#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

// info.json is a few hundred bytes; the cap keeps a stray huge file from stalling every prompt.
constexpr std::size_t info_limit = 64 * 1024;
constexpr std::size_t cache_limit = 4 * 1024 * 1024;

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

    // The entries that can be perches, in name order, so that two perches claiming one session
    // resolve the same way every time.
    std::vector<std::string> perch_names() const {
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
            if (is_safe_component(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // perch_carries_session for the perch `name` in this directory; `opened` tells whether its
    // info.json was there to read.
    bool carries(const std::string& name, std::string_view session, bool& opened) const {
        opened = false;
        int fd;
        do {
            fd = ::openat(fd_, info_of(name).c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return false;
        }
        opened = true;
        const fd_guard guard(fd);
        std::string text;
        bool truncated = false;
        try {
            text = read_fd(fd, info_limit, truncated);
        } catch (const std::system_error&) {
            return false;
        }
        return !truncated && info_carries_session(text, session);
    }

    // Whether the perch `name` still has its info.json (links followed).
    bool has_info(const std::string& name) const {
        struct stat st {};
        return ::fstatat(fd_, info_of(name).c_str(), &st, 0) == 0;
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
                                        std::vector<std::string>& with_info) {
    for (auto& name : agents.perch_names()) {
        bool opened = false;
        const bool found = agents.carries(name, session, opened);
        if (opened) {
            with_info.push_back(name);
        }
        if (found) {
            return name;
        }
    }
    return std::nullopt;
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

// The cache as this tool writes it: `{"session":"agent",...}` with plain strings and no
// whitespace. Read by hand, since that is exact for this form and many times cheaper than the
// general parser; false hands anything else (escapes, non-ASCII, spaces, other values) to it.
bool lookup_plain_cache(std::string_view text, std::string_view session,
                        std::optional<std::string>& agent) {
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
        if (*key == session) {
            agent.emplace(*value); // the last of duplicate keys wins, as in the parsed map
        }
        const char next = text[pos++];
        if (next == '}') {
            return pos == text.size();
        }
        if (next != ',') {
            return false;
        }
    }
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
        if (info_text.find(quoted) == std::string_view::npos) {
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
    std::optional<std::string> text;
    try {
        text = read_file(perch / info_file_name, info_limit);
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
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [session, agent] : cache) {
        json[session] = agent;
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_session_cache(const std::filesystem::path& file, const session_map& cache) {
    replace_file(file, format_session_cache(cache));
}

std::optional<std::string> find_agent(const data_home& home, std::string_view session,
                                      const warn_fn& warn) {
    const auto cache_file = home.session_cache();
    const auto text = read_cache_text(cache_file, warn);
    // A hit looks up its one entry; only a miss, which rewrites the cache, needs the whole map.
    if (text) {
        auto entry = lookup_session_cache(*text, session);
        if (entry.agent && is_safe_component(*entry.agent) &&
            perch_carries_session(home.agents_dir() / *entry.agent, session)) {
            return std::move(entry.agent);
        }
    }

    session_map cache;
    if (text) {
        if (auto parsed = parse_session_cache(*text)) {
            cache = std::move(*parsed);
        } else {
            warn_corrupt(cache_file, warn);
        }
    }
    auto hit = cache.find(session);

    const agents_directory agents(home.agents_dir());
    std::vector<std::string> with_info;
    auto agent = scan_perches(agents, session, with_info);
    bool changed = false;
    if (agent) {
        changed = hit == cache.end() || hit->second != *agent;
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
    return agent;
}

} // namespace vesk
