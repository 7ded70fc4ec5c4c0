/*
 * Picks the data home, checks names before they become path parts, and resolves the agents
 * directory. perch vets an agent name and then joins it to the agents directory; resolved returns
 * a new home whose agents directory is the real path, while the root stays as given.
 */
#include "homes.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>

namespace vesk {

std::filesystem::path data_home_from_env(const char* zop_home, const char* home) {
    if (zop_home != nullptr && *zop_home != '\0') {
        return zop_home;
    }
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".zop";
    }
    throw std::runtime_error("cannot find the data home: neither ZOP_HOME nor HOME is set");
}

std::string_view unsafe_component_reason(std::string_view name) noexcept {
    if (name.empty()) {
        return "it is empty";
    }
    if (name.size() > 255) {
        return "it is longer than 255 bytes";
    }
    // This rules out "." and "..", and also the tool's own dot files beside the perches, such as
    // .session-cache.
    if (name.front() == '.') {
        return "it starts with '.'";
    }
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) {
            return "only letters, digits, '.', '_' and '-' are allowed";
        }
    }
    return {};
}

bool is_safe_component(std::string_view name) noexcept {
    return unsafe_component_reason(name).empty();
}

bool usable_session(std::string_view id) noexcept {
    if (id.empty() || id.size() > 256) {
        return false;
    }
    return std::none_of(id.begin(), id.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

std::filesystem::path data_home::perch(std::string_view agent) const {
    // The check comes before the join: an agent starting with '/' would make operator/ discard
    // agents_dir().
    if (auto reason = unsafe_component_reason(agent); !reason.empty()) {
        throw std::invalid_argument("invalid agent name '" + std::string(agent) +
                                    "': " + std::string(reason));
    }
    return agents_dir() / agent;
}

} // namespace vesk

namespace vesk {

data_home data_home::resolved() const {
    // realpath with a null buffer returns memory from malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(agents_dir_.c_str(), nullptr),
                                                     &std::free);
    if (real) {
        return data_home(root_, real.get());
    }
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
        throw std::system_error(err, std::generic_category(),
                                "cannot resolve " + agents_dir_.string());
    }
    // Either error can come from the root or from the agents directory; this stat decides which
    // one the message names.
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
        throw std::runtime_error("data home " + root_.string() + " does not exist");
    }
    throw std::runtime_error("no agents directory " + agents_dir_.string());
}

} // namespace vesk
