#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& file) {
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + file.string());
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void write_all(int fd, std::string_view data, const std::filesystem::path& file) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "cannot write", file);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

void create_marker(const std::filesystem::path& file) {
    int fd = open_retrying(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        throw_errno(errno, "cannot create", file);
    }
    ::close(fd);
}

bool remove_marker(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno(errno, "cannot remove", file);
}

bool path_exists(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    throw_errno(errno, "cannot access", path);
}

std::optional<std::string> read_file(const std::filesystem::path& file, std::size_t limit) {
    int fd = open_retrying(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_errno(errno, "cannot open", file);
    }
    fd_guard guard(fd);
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(errno, "cannot read", file);
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            throw std::system_error(EFBIG, std::generic_category(),
                                    "cannot read " + file.string() + " (larger than " +
                                        std::to_string(limit) + " bytes)");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string read_fd(int fd, std::size_t limit, bool& truncated) {
    truncated = false;
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EBADF) {
                return content;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read standard input");
        }
        if (n == 0) {
            return content;
        }
        std::size_t room = limit - content.size();
        if (static_cast<std::size_t>(n) > room) {
            content.append(buffer, room);
            truncated = true;
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

void replace_file(const std::filesystem::path& file, std::string_view content) {
    std::string pattern = file.string() + ".XXXXXX";
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        throw_errno(errno, "cannot create temporary file for", file);
    }
    fd_guard guard(fd);
    try {
        write_all(fd, content, temp.data());
        // Readable like the other files of the data home, not just by the owner.
        if (::fchmod(fd, 0644) != 0) {
            throw_errno(errno, "cannot set permissions of", temp.data());
        }
        if (guard.close() != 0) {
            throw_errno(errno, "cannot write", temp.data());
        }
        if (::rename(temp.data(), file.c_str()) != 0) {
            throw_errno(errno, "cannot replace", file);
        }
    } catch (...) {
        ::unlink(temp.data());
        throw;
    }
}

void remove_file(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0) {
        throw_errno(errno, "cannot remove", file);
    }
}

directory_lock::directory_lock(const std::filesystem::path& dir) : dir_(dir) {
    fd_ = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
        throw_errno(errno, "cannot open", dir);
    }
}

directory_lock::~directory_lock() noexcept {
    ::close(fd_); // releases the lock
}

bool directory_lock::try_lock_for(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            throw_errno(errno, "cannot lock", dir_);
        }
        const auto now = clock::now();
        if (now >= deadline) {
            return false;
        }
        // Holders keep it for one drain, a few milliseconds; back off gently up to 20 ms.
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace vesk
