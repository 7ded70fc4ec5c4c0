#include "perch_scan.hpp"

#include "homes.hpp"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>

namespace vesk {
namespace {

// info.json is normally a few hundred bytes, but an agent's registration may carry a long
// description: it is still read up to this cap, which only keeps a stray huge file from
// stalling every prompt. A perch over it is skipped with a warning that says so.
constexpr std::size_t info_limit = 1024 * 1024;
constexpr std::size_t temp_random_size = 6; // "XXXXXX" of mkostemp

std::string info_of(const std::string& name) {
    std::string relative = name;
    relative += '/';
    relative += info_file_name;
    return relative;
}

// The length of the well-formed UTF-8 sequence at the start of `text`; 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t size = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        size = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        size = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        size = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < size || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < size; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xbf) {
            return 0;
        }
    }
    return size;
}

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD; std::nullopt
// when it was well-formed already.
std::optional<std::string> repaired_utf8(std::string_view text) {
    std::string out;
    bool repaired = false;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_sequence(text.substr(i));
        if (n == 0) {
            out += "\xef\xbf\xbd";
            repaired = true;
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    if (!repaired) {
        return std::nullopt;
    }
    return out;
}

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

} // namespace

info_match match_info(std::string_view info_text, std::string_view session) {
    // Without a backslash the text has no escapes, so a session_id equal to `session` appears
    // in it byte for byte between quotes. Most perches of a scan are rejected here, unparsed.
    // memmem, not find: it skips ahead by the needle, and a scan calls this per perch.
    if (!session.empty() && info_text.find('\\') == std::string_view::npos &&
        !appears_quoted(info_text, session)) {
        return info_match::no;
    }
    auto json = nlohmann::json::parse(info_text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        // A registration written by another program may carry stray bytes in a member that is
        // not the session (a description cut mid-character): the session_id is still read. A
        // repaired session_id never matches, since the bytes it carried are not known.
        if (auto repaired = repaired_utf8(info_text)) {
            json = nlohmann::json::parse(*repaired, nullptr, /*allow_exceptions=*/false);
            if (session.find("\xef\xbf\xbd") != std::string_view::npos) {
                return info_match::no;
            }
        }
        if (json.is_discarded()) {
            return info_match::unreadable;
        }
    }
    if (!json.is_object()) {
        return info_match::no;
    }
    auto it = json.find("session_id");
    return it != json.end() && it->is_string() && it->get_ref<const std::string&>() == session
               ? info_match::yes
               : info_match::no;
}

bool info_carries_session(std::string_view info_text, std::string_view session) {
    return match_info(info_text, session) == info_match::yes;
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

std::vector<std::string> agents_directory::perch_names(const warn_fn& warn,
                                                       std::vector<std::string>& temps) const {
    std::vector<std::string> names;
    dir_.each_entry([&](std::string_view name, unsigned char type) {
        if (is_temp_name(name)) {
            temps.emplace_back(name);
            return;
        }
        if (!is_safe_component(name)) {
            return;
        }
        if (type == DT_LNK) {
            warn("skipping " + (dir_ / name).string() + ": a perch must not be a symbolic link");
            return;
        }
        // Other files are no perches; an unknown type is settled when info.json is opened.
        if (type == DT_DIR || type == DT_UNKNOWN) {
            names.emplace_back(name);
        }
    });
    std::sort(names.begin(), names.end());
    return names;
}

bool agents_directory::carries(const std::string& name, std::string_view session, bool& opened,
                               const warn_fn& warn) const {
    opened = false;
    std::optional<std::string> text;
    try {
        // Both paths are rebuilt in the same buffers for every perch of a scan.
        relative_.assign(name).append("/").append(info_file_name);
        shown_.assign(path().native()).append("/").append(relative_);
        text = read_without_links(fd(), relative_, shown_, info_limit);
    } catch (const std::system_error& e) {
        warn("skipping perch " + (dir_ / name).string() + ": " + e.what());
        return false;
    }
    if (!text) {
        return false;
    }
    opened = true;
    switch (match_info(*text, session)) {
    case info_match::yes:
        return true;
    case info_match::unreadable:
        // Said only where it matters: the session appears in the file, so this perch is likely
        // the one sought, and "no agent has session" alone would hide why it was not found.
        if (::memmem(text->data(), text->size(), session.data(), session.size()) != nullptr) {
            warn("skipping perch " + (dir_ / name).string() + ": its " +
                 std::string(info_file_name) + " is not valid JSON");
        }
        return false;
    case info_match::no:
        break;
    }
    return false;
}

bool agents_directory::has_info(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd(), info_of(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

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

} // namespace vesk
