// An owned file descriptor, closed when its owner goes, and the retry of a system call that a
// signal interrupted: the one descriptor guard and the one EINTR loop of the suite's support
// code, so that no error path closes by hand and no call site spells the loop. Throws nothing.
#pragma once

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace hook_chain {

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Calls `call` until it returns anything but a failure (a negative value) with errno EINTR;
// returns its last result, with errno as that call left it.
template <typename Call> auto retry_on_eintr(Call&& call) noexcept(noexcept(call())) {
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR)) {
            return result;
        }
    }
}

} // namespace hook_chain
