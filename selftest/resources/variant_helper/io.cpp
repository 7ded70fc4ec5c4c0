/*
 * Gives callers whole strings in place of partial reads and writes, and runs other programs with
 * their input and output held in memory. read_all and write_all are the loops underneath:
 * read_file uses the first, run_captured both. run_captured fills an input file, starts the
 * program on it, waits for its end and only then reads the two output files back. read_all and
 * write_all throw on failure, read_file turns that into nullopt, and exec ends the process.
 */
#include "io.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace variant {

namespace {

// Takes its code from errno, so it belongs directly after the failed call.
[[noreturn]] void fail(std::string_view what) {
    throw std::system_error(errno, std::generic_category(), std::string(what));
}

// Owns one descriptor.
class descriptor {
public:
    explicit descriptor(int fd) noexcept : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Not copyable, since two owners would close the same descriptor twice.
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

descriptor memory_file(std::string_view name) {
    // Close-on-exec keeps this descriptor out of a spawned program, which gets the dup2 copies as
    // 0, 1 and 2 instead.
    const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        fail("cannot create the memory file " + std::string(name));
    }
    return descriptor(fd);
}

std::string read_back(const descriptor& file, std::string_view what) {
    // The child wrote through a copy that shares this file offset, so it now stands after the
    // output; without the rewind the read would start there and miss it.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) {
        fail("cannot rewind " + std::string(what));
    }
    return read_all(file.get(), what);
}

// The length of the well-formed UTF-8 character at the start of `s`, 0 when there is none.
std::size_t character_length(std::string_view s) {
    // `s` must not be empty: its first byte is read without a size test.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        // The size test comes first, so a character cut off at the end counts as ill-formed.
        return i < s.size() && byte(i) >= lo && byte(i) <= hi;
    };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return in(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        // After E0 a second byte below A0 would be overlong, and after ED one above 9F a
        // surrogate: ED A0 80 gives 0, E2 82 AC gives 3.
        const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = lead == 0xED ? 0x9F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
        // U+10FFFF.
        const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
        return in(1, lo, hi) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

} // namespace

std::string read_all(int fd, std::string_view what) {
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail("cannot read " + std::string(what));
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view text, std::string_view what) {
    while (!text.empty()) {
        // EPIPE shows up here only while SIGPIPE is ignored, as paging_main arranges; by default
        // the signal ends the process.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot write " + std::string(what));
        }
        // A write may take only part of the text; the rest goes in the next round.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool output_is_broken(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return true;
    }
    if (S_ISCHR(info.st_mode)) {
        return info.st_rdev == makedev(1, 7); // /dev/full
    }
    if (!S_ISFIFO(info.st_mode)) {
        return false;
    }
    // An anonymous pipe reads back as "pipe:[inode]"; a named FIFO as its path.
    char target[16] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the spare zeroed byte ends the string. A path cut short is
    // enough, as only its first five characters count.
    if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string_view(target).substr(0, 5) != "pipe:") {
        return true;
    }
    pollfd end{fd, POLLOUT, 0};
    // The zero timeout keeps a full pipe from blocking the check. On a pipe's writing end POLLERR
    // means that no reader is left.
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0;
}

std::optional<std::string> read_file(const fs::path& path, bool nofollow) {
    // With O_NONBLOCK a FIFO without a writer opens at once instead of hanging, and the file type
    // test then rejects it.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (nofollow) {
        flags |= O_NOFOLLOW;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::nullopt;
    }
    const descriptor file(fd);
    struct stat status {};
    // Tested on the open descriptor, not the path, so the type is that of the very file read
    // below.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    try {
        return read_all(file.get(), path.string());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing gives an empty string, not nullopt, so callers that need a value
    // test for both.
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string real_vesk() {
    const auto real = env("VESK_REAL");
    if (!real || real->empty()) {
        throw std::runtime_error("VESK_REAL names no vesk to wrap");
    }
    return *real;
}

fs::path agents_folder() {
    // ZOP_HOME=/d gives /d/veskery; when it is unset or empty, HOME=/h gives /h/.zop/veskery.
    if (const auto home = env("ZOP_HOME"); home && !home->empty()) {
        return fs::path(*home) / "veskery";
    }
    return fs::path(env("HOME").value_or("")) / ".zop" / "veskery";
}

captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input) {
    const descriptor in = memory_file("stdin");
    write_all(in.get(), input, "the input of " + program);
    // The child shares this offset too, and the write left it at the end of the input.
    if (::lseek(in.get(), 0, SEEK_SET) < 0) {
        fail("cannot rewind the input of " + program);
    }
    const descriptor out = memory_file("stdout");
    const descriptor err = memory_file("stderr");

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in.get(), 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
    std::vector<char*> argv;
    for (const auto& arg : args) {
        // The pointers borrow from `args`, which outlives the call, and the list has to end in a
        // null pointer.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error number instead of reporting it through errno, so fail does
        // not fit here.
        throw std::system_error(spawned, std::generic_category(), "cannot run " + program);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("cannot wait for " + program);
        }
    }
    return {read_back(out, "the output of " + program), read_back(err, "the errors of " + program),
            WIFEXITED(status) ? WEXITSTATUS(status) : 1};
}

void exec(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed, since on success it does not return.
    std::fprintf(stderr, "variant_helper: cannot run %s: %s\n", program.c_str(),
                 std::strerror(errno));
    // Ends at once, without running destructors or exit handlers.
    std::_Exit(127);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t n = character_length(bytes);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            // Only one byte is dropped, so reading resumes at the next: a, E2, 82, b becomes a,
            // two U+FFFD, b.
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return text;
}

} // namespace variant
