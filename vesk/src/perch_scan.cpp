#include "perch_scan.hpp"

#include "homes.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <system_error>

namespace vesk {
namespace {

constexpr std::size_t temp_random_size = 6; // "XXXXXX" of mkostemp

// Whether `session` appears in `text` between two double quotes; looked for without building
// the quoted needle, since a scan asks this of every perch.
bool appears_quoted(std::string_view text, std::string_view session) noexcept {
    const char* const end = text.data() + text.size();
    for (const char* from = text.data();;) {
        const auto* hit = static_cast<const char*>(
            ::memmem(from, static_cast<std::size_t>(end - from), session.data(), session.size()));
        if (hit == nullptr) {
            return false;
        }
        if (hit > text.data() && hit[-1] == '"' &&
            end - hit > static_cast<std::ptrdiff_t>(session.size()) && hit[session.size()] == '"') {
            return true;
        }
        from = hit + 1;
    }
}

// A 64-bit mix of one value into a hash (the finaliser of splitmix64), so that the sum over the
// perches depends on each perch as a whole and not on their order.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
    std::uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t perch_hash(std::string_view name, const info_stamp& stamp) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL; // FNV-1a over the name
    for (const char c : name) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    }
    h = mix(h, static_cast<std::uint64_t>(stamp.error));
    h = mix(h, stamp.dev);
    h = mix(h, stamp.ino);
    h = mix(h, static_cast<std::uint64_t>(stamp.ctime_sec));
    return mix(h, static_cast<std::uint64_t>(stamp.ctime_nsec));
}

bool changed_earlier(const info_stamp& a, const info_stamp& b) noexcept {
    return a.ctime_sec != b.ctime_sec ? a.ctime_sec < b.ctime_sec : a.ctime_nsec < b.ctime_nsec;
}

} // namespace

json_member registration_session(std::string_view info_text, bool& readable) {
    json_members_reader reader({"session_id"}, json_members_reader::bad_bytes::replaced);
    readable = read_json_members(reader, info_text) == json_shape::object;
    return readable ? reader.member(0) : json_member{};
}

std::string registration_problem(std::string_view info_text) {
    bool readable = false;
    const json_member session = registration_session(info_text, readable);
    if (!readable) {
        return "it is not a JSON object";
    }
    switch (session.type) {
    case json_member::kind::absent:
        return "it has no session_id";
    case json_member::kind::other:
        return "its session_id is not a string";
    case json_member::kind::string:
        break;
    }
    if (session.repaired) {
        return "its session_id is not valid UTF-8";
    }
    if (session.cut || !usable_session(session.value)) {
        return "its session_id is not a usable session id (1 to 256 bytes without control "
               "characters)";
    }
    return {};
}

info_match match_info(std::string_view info_text, std::string_view session) {
    // Without a backslash the text has no escapes, so a session_id equal to `session` appears
    // in it byte for byte between quotes. Most perches of a scan are rejected here, unread.
    if (!session.empty() && info_text.find('\\') == std::string_view::npos &&
        !appears_quoted(info_text, session)) {
        return info_match::no;
    }
    bool readable = false;
    const json_member carried = registration_session(info_text, readable);
    if (!readable) {
        return info_match::unreadable;
    }
    // A session_id that held stray bytes never matches: the bytes it carried are not known.
    return carried.type == json_member::kind::string && !carried.cut && !carried.repaired &&
                   carried.value == session
               ? info_match::yes
               : info_match::no;
}

info_stamp info_stamp::of(const struct stat& st) noexcept {
    return {0, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_ctim.tv_sec),
            static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::string info_stamp::text() const {
    return std::to_string(dev) + '.' + std::to_string(ino) + '.' + std::to_string(ctime_sec) + '.' +
           std::to_string(ctime_nsec);
}

std::optional<info_stamp> info_stamp::parse(std::string_view text) noexcept {
    info_stamp stamp;
    const char* p = text.data();
    const char* const end = p + text.size();
    auto field = [&](auto& value, bool last) {
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || (last ? next != end : next == end || *next != '.')) {
            return false;
        }
        p = last ? next : next + 1;
        return true;
    };
    if (!field(stamp.dev, false) || !field(stamp.ino, false) || !field(stamp.ctime_sec, false) ||
        !field(stamp.ctime_nsec, true)) {
        return std::nullopt;
    }
    return stamp;
}

bool is_temp_name(std::string_view name) noexcept {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_alnum = [&](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    for (std::string_view base : {session_cache_name, unknown_sessions_name}) {
        if (!name.starts_with(base) || !name.substr(base.size()).starts_with(temp_infix)) {
            continue;
        }
        // <base>.vesk-tmp.<pid>.XXXXXX, exactly as replace_file names it.
        auto rest = name.substr(base.size() + temp_infix.size());
        const auto dot = rest.find('.');
        if (dot == 0 || dot == std::string_view::npos ||
            !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(dot), is_digit)) {
            return false;
        }
        rest.remove_prefix(dot + 1);
        return rest.size() == temp_random_size && std::all_of(rest.begin(), rest.end(), is_alnum);
    }
    return false;
}

agents_directory::agents_directory(const std::filesystem::path& dir) : dir_(dir, /*follow=*/true) {}

template <typename Visit>
void agents_directory::each_perch(Visit&& visit, std::vector<std::string>* temps) const {
    dir_.each_entry([&](std::string_view name, unsigned char type) {
        if (temps != nullptr && is_temp_name(name)) {
            temps->emplace_back(name);
            return;
        }
        // Other files are no perches; an unknown type is settled when info.json is opened.
        if ((type == DT_DIR || type == DT_UNKNOWN || type == DT_LNK) && is_safe_component(name)) {
            visit(name, type);
        }
    });
}

std::vector<std::string> agents_directory::perch_names(const warn_fn& warn,
                                                       std::vector<std::string>& temps) const {
    std::vector<std::string> names;
    each_perch(
        [&](std::string_view name, unsigned char type) {
            if (type == DT_LNK) {
                warn("skipping " + (dir_ / name).string() +
                     ": a perch must not be a symbolic link");
                return;
            }
            names.emplace_back(name);
        },
        &temps);
    std::sort(names.begin(), names.end());
    return names;
}

info_stamp agents_directory::stamp_of(const std::string& name) const {
    relative_.assign(name).append("/").append(info_file_name);
    struct stat st {};
    if (::fstatat(fd(), relative_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == 0 ? EIO : errno};
    }
    return info_stamp::of(st);
}

info_match agents_directory::read_info(const std::string& name, std::string_view session,
                                       info_stamp& stamp, const warn_fn& warn) const {
    std::optional<std::string> text;
    try {
        // Both paths are rebuilt in the same buffers for every perch of a scan.
        relative_.assign(name).append("/").append(info_file_name);
        shown_.assign(path().native()).append("/").append(relative_);
        struct stat st {};
        // Stamped before it is read: a change after the stamp gives another one, so what is
        // read is never older than what the stamp vouches for.
        const fd_guard fd = open_without_links(this->fd(), relative_, shown_, st);
        if (!fd) {
            stamp = stamp_of(name);
            return info_match::no;
        }
        stamp = info_stamp::of(st);
        text = read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), info_limit, shown_);
    } catch (const std::system_error& e) {
        stamp = stamp_of(name);
        warn("skipping perch " + (dir_ / name).string() + ": " + e.what());
        return info_match::unreadable;
    }
    const info_match match = match_info(*text, session);
    // Said only where it matters: the session appears in the file, so this perch is likely the
    // one sought, and "no agent has session" alone would hide why it was not found.
    if (match == info_match::unreadable &&
        ::memmem(text->data(), text->size(), session.data(), session.size()) != nullptr) {
        warn("skipping perch " + (dir_ / name).string() + ": its " + std::string(info_file_name) +
             " is not a JSON object");
    }
    return match;
}

std::uint64_t agents_directory::fingerprint() const {
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    each_perch(
        [&](std::string_view name, unsigned char type) {
            if (type == DT_LNK) {
                return; // never a perch, as a scan sees it
            }
            const std::string own(name);
            sum += perch_hash(own, stamp_of(own));
            ++count;
        },
        nullptr);
    return mix(sum, count);
}

std::int64_t file_clock_seconds() noexcept {
    // The clock the kernel stamps files with: a change made now is stamped no earlier than this.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

scan_result scan_perches(const agents_directory& agents, std::string_view session,
                         const warn_fn& warn) {
    scan_result result;
    result.settled_before = file_clock_seconds() - settle_seconds;
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (auto& name : agents.perch_names(warn, result.temps)) {
        info_stamp stamp;
        const bool carries = agents.read_info(name, session, stamp, warn) == info_match::yes;
        sum += perch_hash(name, stamp);
        ++count;
        if (stamp.error == 0 && !stamp.settled_before(result.settled_before)) {
            result.settled = false;
        }
        if (stamp.error != ENOENT && stamp.error != ENOTDIR) {
            result.with_info.push_back(name);
        }
        // The registration in place longest keeps its session: a second perch that claims it
        // later does not take it over.
        if (carries && (!result.agent || changed_earlier(stamp, result.agent_stamp))) {
            result.agent = name;
            result.agent_stamp = stamp;
        }
    }
    result.fingerprint = mix(sum, count);
    return result;
}

} // namespace vesk
