// Thin file-system operations the commands need: markers, bounded whole-file reads and atomic
// replacement. Every OS failure is thrown as std::system_error carrying errno and a lower-case
// message that names the file ("cannot create /x/.idle-ready").
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace vesk {

// Closes a descriptor when it leaves scope.
class fd_guard {
public:
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the result, for writes whose failure may only show at close.
    int close() noexcept {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Creates an empty marker file, leaving an existing one as it is. Refuses to follow a symlink,
// so a planted link cannot make the tool write outside its data home.
void create_marker(const std::filesystem::path& file);

// Removes a marker; returns whether it was there.
bool remove_marker(const std::filesystem::path& file);

// Whether a path exists (links followed); errors other than "not there" are thrown.
bool path_exists(const std::filesystem::path& path);

// Reads a whole file of at most `limit` bytes; std::nullopt when the file does not exist.
std::optional<std::string> read_file(const std::filesystem::path& file, std::size_t limit);

// Reads a descriptor to its end, keeping at most `limit` bytes. Sets `truncated` when more was
// available. A closed descriptor reads as empty.
std::string read_fd(int fd, std::size_t limit, bool& truncated);

// Replaces a file's content through a temporary file in the same directory and a rename, so a
// concurrent reader sees either the old or the new content, never a part.
void replace_file(const std::filesystem::path& file, std::string_view content);

// Removes a regular file (an inbox message after it was handed over).
void remove_file(const std::filesystem::path& file);

// An exclusive advisory lock (flock) on a directory, held until destruction. Locking the directory
// itself writes no file, and the kernel drops the lock when its process dies, so a killed holder
// never leaves it behind.
class directory_lock {
public:
    // Opens the directory; throws std::system_error when it cannot.
    explicit directory_lock(const std::filesystem::path& dir);
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;
    ~directory_lock() noexcept;

    // Waits up to `timeout` for the lock; false when someone else kept it that long. A file
    // system that cannot lock at all throws std::system_error.
    bool try_lock_for(std::chrono::milliseconds timeout);

private:
    std::filesystem::path dir_;
    int fd_ = -1;
};

} // namespace vesk
