#include "process.hpp"

#include "fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

extern char** environ;

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail_at(process_stage stage, const std::string& what, int error = errno) {
    throw process_error(stage, {error, std::generic_category()}, what);
}

// The variable that names a child's run in its environment; descendants inherit it, so what a
// run leaves behind can be told from what a concurrent run left.
constexpr std::string_view run_marker = "HOOK_CHAIN_RUN";

// Children that are running now, with their pidfds, so that an interrupt can kill them all and
// the reaping of left-behind processes never takes one of them.
struct child_registry {
    std::mutex mutex;
    std::unordered_map<pid_t, int> children; // pid, which is also the process group -> pidfd
    std::atomic<bool> interrupted{false};
    std::atomic<bool> contained{false};
    std::atomic<bool> children_files{false}; // the kernel lists each thread's children
    std::atomic<unsigned long> runs{0};
};

child_registry& registry() {
    static child_registry instance;
    return instance;
}

// glibc 2.36's <sys/pidfd.h> cannot be included from C++; the system calls are plain enough.
int open_pidfd(pid_t pid) noexcept {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? static_cast<int>(fd) : -1;
}

void kill_by_pidfd(int pidfd) noexcept {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

struct pipe_ends {
    unique_fd read, write;
};

// Close-on-exec from birth, so a child started by another thread never inherits our ends.
pipe_ends make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_at(process_stage::spawn, "cannot create pipe");
    }
    return {unique_fd(fds[0]), unique_fd(fds[1])};
}

void set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fail_at(process_stage::spawn, "cannot make pipe non-blocking");
    }
}

std::string_view name_of(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// The inherited environment without the variables the command removes or sets, then what it
// sets, then the run's marker.
std::vector<std::string> environment_for(const child_command& command, const std::string& marker) {
    auto replaced = [&](std::string_view name) {
        return name == run_marker ||
               std::find(command.unset.begin(), command.unset.end(), name) != command.unset.end() ||
               std::any_of(command.env.begin(), command.env.end(),
                           [&](const auto& entry) { return entry.first == name; });
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(name_of(*entry))) {
            env.emplace_back(*entry);
        }
    }
    for (const auto& [name, value] : command.env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    env.push_back(marker);
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (auto& word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's attribute and file-action objects, released whatever happens.
struct spawn_settings {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;

    spawn_settings(int in, int out, int err) {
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
    ~spawn_settings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_settings(const spawn_settings&) = delete;
    spawn_settings& operator=(const spawn_settings&) = delete;
};

// ---- Processes that came back: orphans adopted while this process is a child subreaper ----

// Reads a small /proc file whole; empty when it cannot (the process is gone).
std::string read_proc_file(const char* path) {
    std::string text;
    const unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    return text;
}

// A process's state letter and parent, from /proc/<pid>/stat; state 0 when it is gone.
struct process_state {
    char state = 0;
    pid_t parent = 0;
};

process_state state_of(const char* pid) {
    const std::string stat = read_proc_file((std::string("/proc/") + pid + "/stat").c_str());
    // The command name may hold anything, ')' included; the fields follow the last one.
    const auto close = stat.rfind(')');
    process_state state;
    if (close == std::string::npos || close + 4 > stat.size()) {
        return state;
    }
    state.state = stat[close + 2];
    state.parent = static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
    return state;
}

void add_pids(std::string_view text, std::vector<pid_t>& pids) {
    pid_t pid = 0;
    bool digits = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            pid = pid * 10 + (c - '0');
            digits = true;
        } else if (digits) {
            pids.push_back(pid);
            pid = 0;
            digits = false;
        }
    }
    if (digits) {
        pids.push_back(pid);
    }
}

// Every child of this process. Orphans come back to the thread that started their ancestor,
// so each thread's list counts; without those lists, every process's parent is read instead.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> pids;
    const bool per_thread = registry().children_files;
    DIR* dir = ::opendir(per_thread ? "/proc/self/task" : "/proc");
    if (dir == nullptr) {
        return pids;
    }
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        if (per_thread) {
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
            add_pids(read_proc_file(path.c_str()), pids);
        } else if (state_of(entry->d_name).parent == self) {
            pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
    ::closedir(dir);
    return pids;
}

// The children this layer did not start: what came back from the runs.
std::vector<pid_t> adopted_children() {
    std::vector<pid_t> pids = children_of_this_process();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase_if(pids, [&](pid_t pid) { return reg.children.contains(pid); });
    return pids;
}

// True when `pid`'s environment holds exactly `marker` ("HOOK_CHAIN_RUN=<run>").
bool carries(pid_t pid, const std::string& marker) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const std::string env = '\0' + read_proc_file(path);
    return env.find('\0' + marker + '\0') != std::string::npos || env.ends_with('\0' + marker);
}

// Kills the adopted processes that carry `marker` (all of them without one), reaps every
// adopted one that has ended, and goes on as long as any of those or of `group` is left, for at
// most `patience`: killing a process hands its own children over, and they must go too.
void end_adopted(const std::string* marker, pid_t group,
                 std::chrono::milliseconds patience) noexcept {
    try {
        const auto until = clock::now() + patience;
        for (;;) {
            std::vector<unique_fd> killed;
            for (const pid_t pid : adopted_children()) {
                const std::string name = std::to_string(pid);
                const process_state state = state_of(name.c_str());
                if (state.state == 'Z') {
                    // Only this layer reaps children it did not start, and nobody waits for
                    // these; another thread that got there first is no error.
                    int status = 0;
                    ::waitpid(pid, &status, WNOHANG);
                    continue;
                }
                if (state.state == 0 || (marker != nullptr && !carries(pid, *marker))) {
                    continue;
                }
                // By pidfd, so the signal cannot reach another process that took the pid.
                unique_fd pidfd(open_pidfd(pid));
                if (!pidfd) {
                    continue;
                }
                kill_by_pidfd(pidfd.get());
                killed.push_back(std::move(pidfd));
            }
            const bool group_left = group > 0 && ::kill(-group, 0) == 0;
            if ((killed.empty() && !group_left) || clock::now() >= until) {
                return;
            }
            if (killed.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
                continue;
            }
            // Each killed process turns into a zombie of ours, reaped on the next round.
            std::vector<pollfd> fds;
            for (const unique_fd& fd : killed) {
                fds.push_back({fd.get(), POLLIN, 0});
            }
            for (auto& fd : fds) {
                fd.revents = 0;
                while (::poll(&fd, 1, 100) < 0 && errno == EINTR) {
                }
            }
        }
    } catch (...) {
        // Out of memory while cleaning up: what is left goes at the end of the suite.
    }
}

// A started child: kills it with its group and reaps it if the run is left early.
class started_child {
public:
    started_child(pid_t pid, int pidfd, std::string marker)
        : pid_(pid), pidfd_(pidfd), marker_(std::move(marker)) {}
    ~started_child() {
        if (reaped_) {
            return;
        }
        kill();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        forget();
        end_leftovers();
    }
    started_child(const started_child&) = delete;
    started_child& operator=(const started_child&) = delete;

    int pidfd() const noexcept { return pidfd_.get(); }

    // True once the child has exited; it stays a zombie, so neither its pid nor its group id
    // can be reused while the run holds them.
    bool exited() const {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                return false;
            }
            fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
        }
        return info.si_pid == pid_;
    }

    // The child itself (it may have left its group) and its group.
    void kill() noexcept {
        if (pidfd_) {
            kill_by_pidfd(pidfd_.get());
        } else {
            ::kill(pid_, SIGKILL); // still unreaped, so the pid is still its
        }
        ::kill(-pid_, SIGKILL);
    }

    int reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
            }
        }
        reaped_ = true;
        forget();
        end_leftovers();
        return status;
    }

private:
    void forget() noexcept {
        auto& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.children.erase(pid_);
    }

    // What the child left behind came back here when its parents died; it goes with the run.
    void end_leftovers() noexcept {
        if (registry().contained) {
            end_adopted(&marker_, pid_, std::chrono::seconds{2});
        }
    }

    pid_t pid_;
    unique_fd pidfd_;
    std::string marker_;
    bool reaped_ = false;
};

std::unique_ptr<started_child> spawn(const child_command& command, pipe_ends& in, pipe_ends& out,
                                     pipe_ends& err) {
    auto& reg = registry();
    std::string marker = std::string(run_marker) + "=" + std::to_string(::getpid()) + "-" +
                         std::to_string(++reg.runs);
    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = environment_for(command, marker);
    auto argv = pointers_to(words);
    auto envp = pointers_to(env);
    spawn_settings settings(in.read.get(), out.write.get(), err.write.get());

    // Spawning under the registry's lock means an interrupt either sees this child or stops it
    // from being started, and no reaping of adopted processes takes it for one of them.
    std::lock_guard lock(reg.mutex);
    if (reg.interrupted) {
        throw run_interrupted();
    }
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, words[0].c_str(), &settings.actions, &settings.attr,
                                    argv.data(), envp.data());
    if (error != 0) {
        fail_at(process_stage::spawn, "cannot start " + words[0], error);
    }
    const int pidfd = open_pidfd(pid);
    reg.children.emplace(pid, pidfd);
    return std::make_unique<started_child>(pid, pidfd, std::move(marker));
}

// One output stream of the child and what was kept of it.
struct stream_capture {
    unique_fd fd;
    std::string bytes = {};
    bool over = false; // passed the limit; the rest is read and dropped
};

// Makes room for `more` bytes. A stream past a megabyte is taken for a flood and given room up
// to its limit (at most a GiB) at once: only the pages it fills cost memory, while doubling
// would copy tens of megabytes at a time, long enough to miss the time limit, and hold the old
// copy beside the new one.
void reserve_for(std::string& bytes, std::size_t more, std::size_t limit) {
    constexpr std::size_t flood = std::size_t{1} << 20, room = std::size_t{1} << 30;
    if (bytes.capacity() - bytes.size() >= more || bytes.size() + more <= flood) {
        return;
    }
    bytes.reserve(std::min(limit, std::max(room, bytes.capacity() * 2)));
}

// Reads at most `budget` bytes of what the pipe holds now, keeping up to `limit` in all.
void drain(stream_capture& capture, std::size_t limit, std::size_t budget) {
    char buffer[65536];
    while (budget > 0) {
        const ssize_t n = ::read(capture.fd.get(), buffer, std::min(sizeof buffer, budget));
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            budget -= got;
            const std::size_t room = limit - std::min(limit, capture.bytes.size());
            const std::size_t keep = capture.over ? 0 : std::min(got, room);
            reserve_for(capture.bytes, keep, limit);
            capture.bytes.append(buffer, keep);
            capture.over = capture.over || keep < got;
            continue;
        }
        if (n == 0) {
            capture.fd.reset();
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return;
        }
        fail_at(process_stage::read, "cannot read the child's output");
    }
}

// What the pipe holds right now: after the child's exit, its last output, and nothing that a
// process it left behind keeps writing.
std::size_t pending_bytes(const stream_capture& capture) {
    int pending = 0;
    if (::ioctl(capture.fd.get(), FIONREAD, &pending) != 0) {
        return 0;
    }
    return static_cast<std::size_t>(std::max(pending, 0));
}

// Writes as much of `input` as the pipe takes; closes it when done or when the child has
// stopped reading.
void feed(unique_fd& fd, std::string_view& input) {
    while (!input.empty()) {
        const ssize_t n =
            ::write(fd.get(), input.data(), std::min<std::size_t>(input.size(), 65536));
        if (n > 0) {
            input.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN) {
            return;
        }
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

// Output taken from each pipe per round of the loop: a child that floods its pipes cannot keep
// the loop from looking at the clock.
constexpr std::size_t bytes_per_round = 1 << 20;

} // namespace

completion run_process(const child_command& command, std::string_view input,
                       std::chrono::milliseconds timeout, std::size_t output_limit) {
    ignore_sigpipe_once();
    pipe_ends in = make_pipe(), out_pipe = make_pipe(), err_pipe = make_pipe();
    auto child = spawn(command, in, out_pipe, err_pipe);
    in.read.reset();
    stream_capture out{std::move(out_pipe.read)}, err{std::move(err_pipe.read)};
    out_pipe.write.reset();
    err_pipe.write.reset();
    for (int fd : {in.write.get(), out.fd.get(), err.fd.get()}) {
        set_nonblocking(fd);
    }

    completion done;
    const auto deadline = clock::now() + timeout;
    bool exited = false;
    if (input.empty()) {
        in.write.reset();
    }
    while (!exited) {
        pollfd fds[4];
        nfds_t count = 0;
        auto watch = [&](const unique_fd& fd, short events) {
            if (fd) {
                fds[count++] = {fd.get(), events, 0};
            }
        };
        watch(in.write, POLLOUT);
        watch(out.fd, POLLIN);
        watch(err.fd, POLLIN);
        const bool have_pidfd = child->pidfd() >= 0;
        if (have_pidfd) {
            fds[count++] = {child->pidfd(), POLLIN, 0};
        }

        int wait_ms = -1;
        if (!have_pidfd) {
            wait_ms = 10; // without a pidfd, look for the exit now and then
        }
        if (timeout.count() > 0 && !done.timed_out) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            const int left_ms = static_cast<int>(std::max<long long>(left.count(), 0));
            wait_ms = wait_ms < 0 ? left_ms : std::min(wait_ms, left_ms);
        }
        const int ready = ::poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) {
            fail_at(process_stage::wait, "cannot poll the child's pipes");
        }
        if (timeout.count() > 0 && !done.timed_out && clock::now() >= deadline) {
            done.timed_out = true;
            child->kill();
        }
        if (in.write) {
            feed(in.write, input);
        }
        if (out.fd) {
            drain(out, output_limit, bytes_per_round);
        }
        if (err.fd) {
            drain(err, output_limit, bytes_per_round);
        }
        if (done.over_limit.empty() && (out.over || err.over)) {
            done.over_limit = out.over ? "stdout" : "stderr";
            child->kill();
        }
        exited = child->exited();
    }
    // The child is gone; whatever it left behind goes with its group. Its last output is
    // already in the pipes, and a process that still holds them cannot hold up the run.
    child->kill();
    if (out.fd) {
        drain(out, output_limit, pending_bytes(out));
    }
    if (err.fd) {
        drain(err, output_limit, pending_bytes(err));
    }
    if (done.over_limit.empty() && (out.over || err.over)) {
        done.over_limit = out.over ? "stdout" : "stderr";
    }
    const int status = child->reap();
    done.out = std::move(out.bytes);
    done.err = std::move(err.bytes);
    if (WIFEXITED(status)) {
        done.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        done.signal = WTERMSIG(status);
    }
    return done;
}

bool contain_descendants() noexcept {
    auto& reg = registry();
    if (reg.contained) {
        return true;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        return false;
    }
    char path[80];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::gettid()));
    reg.children_files = ::access(path, R_OK) == 0;
    reg.contained = true;
    return true;
}

void end_descendants() noexcept {
    if (registry().contained) {
        end_adopted(nullptr, 0, std::chrono::seconds{5});
    }
}

void interrupt_children() noexcept {
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        reg.interrupted = true;
        for (const auto& [pid, pidfd] : reg.children) {
            if (pidfd >= 0) {
                kill_by_pidfd(pidfd);
            } else {
                ::kill(pid, SIGKILL);
            }
            ::kill(-pid, SIGKILL);
        }
    }
    // Every run is ending, so whatever came back from any of them goes now.
    if (reg.contained) {
        end_adopted(nullptr, 0, std::chrono::milliseconds{0});
    }
}

bool children_interrupted() noexcept {
    return registry().interrupted;
}

} // namespace hook_chain
