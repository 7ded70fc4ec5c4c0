#include "session_cache.hpp"

#include "files.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

namespace vesk {
namespace {

// info.json is a few hundred bytes; the cap keeps a stray huge file from stalling every prompt.
constexpr std::size_t info_limit = 64 * 1024;
constexpr std::size_t cache_limit = 4 * 1024 * 1024;

std::optional<std::string> scan_perches(const data_home& home, std::string_view session) {
    std::error_code ec;
    std::filesystem::directory_iterator it(home.agents_dir(), ec);
    if (ec) {
        throw std::system_error(ec, "cannot list " + home.agents_dir().string());
    }
    // Name order, so that two perches claiming one session resolve the same way every time.
    std::vector<std::string> names;
    for (const auto& entry : it) {
        std::string name = entry.path().filename().string();
        if (is_safe_component(name)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (perch_carries_session(home.agents_dir() / name, session)) {
            return name;
        }
    }
    return std::nullopt;
}

} // namespace

bool perch_carries_session(const std::filesystem::path& perch, std::string_view session) {
    std::optional<std::string> text;
    try {
        text = read_file(perch / info_file_name, info_limit);
    } catch (const std::system_error&) {
        return false;
    }
    if (!text) {
        return false;
    }
    auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return false;
    }
    auto it = json.find("session_id");
    return it != json.end() && it->is_string() && it->get_ref<const std::string&>() == session;
}

session_map read_session_cache(const std::filesystem::path& file, const warn_fn& warn) {
    std::optional<std::string> text;
    try {
        text = read_file(file, cache_limit);
    } catch (const std::system_error& e) {
        warn(std::string("ignoring session cache: ") + e.what());
        return {};
    }
    if (!text) {
        return {};
    }
    auto cache = parse_session_cache(*text);
    if (!cache) {
        warn("ignoring corrupt session cache " + file.string());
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
    session_map cache = read_session_cache(cache_file, warn);
    auto hit = cache.find(session);
    if (hit != cache.end() && is_safe_component(hit->second) &&
        perch_carries_session(home.agents_dir() / hit->second, session)) {
        return hit->second;
    }

    auto agent = scan_perches(home, session);
    bool changed = false;
    if (agent) {
        changed = hit == cache.end() || hit->second != *agent;
        cache.insert_or_assign(std::string(session), *agent);
    } else if (hit != cache.end()) {
        cache.erase(hit);
        changed = true;
    }
    // Entries of perches that are gone would otherwise pile up forever; this path already pays
    // for a directory scan, so a stat per entry is cheap here.
    for (auto it = cache.begin(); it != cache.end();) {
        std::error_code ec;
        bool gone = !is_safe_component(it->second) ||
                    !std::filesystem::exists(home.agents_dir() / it->second / info_file_name, ec);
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
