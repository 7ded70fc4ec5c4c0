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

// info.json is a few hundred bytes; the cap keeps a stray huge file from stalling every prompt.
constexpr std::size_t info_limit = 64 * 1024;
constexpr std::size_t temp_suffix_size = 7; // ".XXXXXX" of mkostemp

std::string info_of(const std::string& name) {
    std::string relative = name;
    relative += '/';
    relative += info_file_name;
    return relative;
}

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

bool is_temp_name(std::string_view name) noexcept {
    for (std::string_view base : {session_cache_name, unknown_sessions_name}) {
        if (name.size() == base.size() + temp_suffix_size && name.starts_with(base) &&
            name[base.size()] == '.') {
            return true;
        }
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
        const auto relative = info_of(name);
        std::string shown = path().native();
        shown += '/';
        shown += relative;
        text = read_without_links(fd(), relative, shown, info_limit);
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
