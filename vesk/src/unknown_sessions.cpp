#include "unknown_sessions.hpp"

#include "files.hpp"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace vesk {
namespace {

constexpr std::size_t unknown_limit = 256 * 1024;
// How long a session no perch carried is taken as unknown without a scan, unless the agents
// directory changes first. An agent may write its session into an existing perch's info.json,
// which the directory does not notice; this bounds how long such a session goes unrecognised.
constexpr std::chrono::seconds unknown_lifetime{30};
constexpr std::size_t max_unknown_sessions = 512;

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

} // namespace

session_set read_unknown_sessions(const std::filesystem::path& agents_dir,
                                  const std::filesystem::path& file) {
    session_set sessions;
    struct stat dir_st {};
    if (::stat(agents_dir.c_str(), &dir_st) != 0) {
        return sessions;
    }
    struct stat st {};
    fd_guard fd;
    try {
        fd = open_regular(AT_FDCWD, file.c_str(), file.native(), st);
    } catch (const std::system_error&) {
        return sessions; // rewritten by the next miss
    }
    if (!fd) {
        return sessions;
    }
    const auto age = std::time(nullptr) - st.st_ctim.tv_sec;
    if (!same_time(st.st_mtim, dir_st.st_mtim) || age < 0 || age > unknown_lifetime.count()) {
        return sessions;
    }
    std::string text;
    try {
        text = read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), unknown_limit,
                              file.native());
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

void remember_unknown_session(const std::filesystem::path& agents_dir,
                              const std::filesystem::path& file, std::string_view session) {
    auto unknown = read_unknown_sessions(agents_dir, file);
    if (unknown.size() >= max_unknown_sessions) {
        unknown.clear();
    }
    unknown.emplace(session);
    std::string list;
    for (const auto& s : unknown) {
        list += s;
        list += '\n';
    }
    auto dir = agents_dir;
    replace_file(file, list, stamp_with_directory, &dir);
}

} // namespace vesk
