#include "process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_set>

extern char** environ;

namespace hook_chain {
namespace {

[[noreturn]] void fail_at(process_stage stage, const std::string& what, int error = errno) {
    throw process_error(stage, {error, std::generic_category()}, what);
}

// Children that are running now, by process group, so that an interrupt can kill them all.
struct ChildRegistry {
    std::mutex mutex;
    std::unordered_set<pid_t> groups;
    std::atomic<bool> interrupted{false};
};

ChildRegistry& registry() {
    static ChildRegistry instance;
    return instance;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

// Close-on-exec from birth, so a child started by another thread never inherits our ends.
Pipe make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        fail_at(process_stage::spawn, "cannot create pipe");
    return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail_at(process_stage::spawn, "cannot make pipe non-blocking");
}

std::vector<std::string> environment_for(const Command& command) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    for (const auto& [name, value] : command.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's attribute and file-action objects, released whatever happens.
struct SpawnSettings {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    SpawnSettings(int in, int out, int err) {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        // A group of its own, so a timeout or interrupt kills whatever the tool started; the
        // signal mask and ignored signals (SIGPIPE here) must not leak into the child.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
        // Descriptors the suite inherited without close-on-exec (a build tool's jobserver, a
        // test driver's log) are none of the tool's business either.
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// A started child: kills its group and reaps it if the run is left early.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {
        const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
        pidfd_.reset(fd >= 0 ? static_cast<int>(fd) : -1);
    }
    ~Child() {
        if (reaped_)
            return;
        kill_group();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        forget();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pidfd() const noexcept { return pidfd_.get(); }

    // True once the child has exited; it stays a zombie, so its group id cannot be reused.
    bool exited() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR)
                return false;
            fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
        }
        return info.si_pid == pid_;
    }

    void kill_group() noexcept { ::kill(-pid_, SIGKILL); }

    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR)
                fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
        }
        reaped_ = true;
        forget();
        return status;
    }

private:
    void forget() noexcept {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.groups.erase(pid_);
    }

    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

std::unique_ptr<Child> spawn(const Command& command, Pipe& in, Pipe& out, Pipe& err) {
    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = environment_for(command);
    auto argv = pointers_to(words);
    auto envp = pointers_to(env);
    SpawnSettings settings(in.read.get(), out.write.get(), err.write.get());

    // Spawning under the registry's lock means an interrupt either sees this child or stops it
    // from being started.
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.interrupted)
        throw run_interrupted();
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, words[0].c_str(), &settings.actions, &settings.attr,
                                    argv.data(), envp.data());
    if (error != 0)
        fail_at(process_stage::spawn, "cannot start " + words[0], error);
    reg.groups.insert(pid);
    return std::make_unique<Child>(pid);
}

// Reads what is available on `fd` into `sink`; false once the pipe reached its end.
bool drain(Fd& fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            sink.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            fd.reset();
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return true;
        fail_at(process_stage::read, "cannot read the child's output");
    }
}

// Writes as much of `input` as the pipe takes; closes it when done or when the child has
// stopped reading.
void feed(Fd& fd, std::string_view& input) {
    while (!input.empty()) {
        const ssize_t n =
            ::write(fd.get(), input.data(), std::min<std::size_t>(input.size(), 65536));
        if (n > 0) {
            input.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN)
            return;
        if (errno == EPIPE) {
            input = {};
            break;
        }
        fail_at(process_stage::write, "cannot write to the child's input");
    }
    fd.reset();
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

} // namespace

Completion run_process(const Command& command, std::string_view input,
                       std::chrono::milliseconds timeout) {
    ignore_sigpipe_once();
    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    auto child = spawn(command, in, out, err);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    for (int fd : {in.write.get(), out.read.get(), err.read.get()})
        set_nonblocking(fd);

    Completion done;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    bool exited = false;
    if (input.empty())
        in.write.reset();
    while (!exited) {
        pollfd fds[4];
        nfds_t count = 0;
        auto watch = [&](const Fd& fd, short events) {
            if (fd)
                fds[count++] = {fd.get(), events, 0};
        };
        watch(in.write, POLLOUT);
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        const bool have_pidfd = child->pidfd() >= 0;
        if (have_pidfd)
            fds[count++] = {child->pidfd(), POLLIN, 0};

        int wait_ms = -1;
        if (!have_pidfd)
            wait_ms = 10; // without a pidfd, look for the exit now and then
        if (timeout.count() > 0 && !done.timed_out) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            const int left_ms = static_cast<int>(std::max<long long>(left.count(), 0));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR)
            fail_at(process_stage::wait, "cannot poll the child's pipes");
        if (timeout.count() > 0 && !done.timed_out && clock::now() >= deadline) {
            done.timed_out = true;
            child->kill_group();
        }
        if (in.write)
            feed(in.write, input);
        if (out.read)
            drain(out.read, done.out);
        if (err.read)
            drain(err.read, done.err);
        exited = child->exited();
    }
    // The child is gone; whatever it left behind goes with its group. Its last output is
    // already in the pipes, and a process that still holds them cannot hold up the run.
    child->kill_group();
    if (out.read)
        drain(out.read, done.out);
    if (err.read)
        drain(err.read, done.err);
    const int status = child->reap();
    if (WIFEXITED(status))
        done.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        done.signal = WTERMSIG(status);
    return done;
}

void interrupt_children() noexcept {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.interrupted = true;
    for (pid_t group : reg.groups)
        ::kill(-group, SIGKILL);
}

bool children_interrupted() noexcept {
    return registry().interrupted;
}

} // namespace hook_chain
