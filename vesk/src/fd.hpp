// The one owner of a file descriptor in vesk and the one way to retry a system call that a
// signal interrupted. Nothing here throws.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace vesk {

// Calls `call` until it fails with something other than EINTR or succeeds; returns its result.
// A signal handler (or a stopped-and-continued process) must not turn into a spurious failure.
template <typename Call> auto retry_on_eintr(Call&& call) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

// Owns a descriptor and closes it when it leaves scope; -1 owns nothing.
class fd_guard {
public:
    fd_guard() noexcept = default;
    explicit fd_guard(int fd) noexcept : fd_(fd) {}
    fd_guard(fd_guard&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    fd_guard& operator=(fd_guard&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() noexcept { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up to a new owner (fdopendir).
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes now and reports the result, for writes whose failure may only show at close.
    int close() noexcept {
        const int rc = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return rc;
    }

private:
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

} // namespace vesk
