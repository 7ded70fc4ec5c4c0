#include "process.hpp"

#include "fd.hpp"
#include "run_cgroup.hpp"
#include "suite_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

[[noreturn]] void fail_at(process_stage stage, const std::string& what, int error = errno) {
    throw process_error(stage, {error, std::generic_category()}, what);
}

struct pipe_ends {
    unique_fd read, write;
};

// Above the three standard descriptors: a suite started with one of them closed must not hand
// a child a pipe end where another stream goes.
unique_fd above_standard(int fd) {
    unique_fd owned(fd);
    if (fd > STDERR_FILENO) {
        return owned;
    }
    unique_fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) {
        fail_at(process_stage::spawn, "cannot create pipe");
    }
    return moved;
}

// Close-on-exec from birth, so a child started by another thread never inherits our ends.
pipe_ends make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail_at(process_stage::spawn, "cannot create pipe");
    }
    unique_fd read_end(fds[0]), write_end(fds[1]);
    return {above_standard(read_end.release()), above_standard(write_end.release())};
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
        return name == run_marker_name ||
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
        // A session of its own: a group of its own, so a timeout or interrupt kills whatever
        // the tool started, and no controlling terminal, so the tool cannot write to the
        // user's terminal or stop the suite's job through it. The signal mask and ignored
        // signals (SIGPIPE here) must not leak into the child.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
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

// A started child: kills it with its group and reaps it if the run is left early.
class started_child {
public:
    started_child(registered_child child, contained_run run)
        : pid_(child.pid), pidfd_(std::move(child.pidfd)), run_(std::move(run)) {}
    ~started_child() {
        if (reaped_) {
            return;
        }
        kill();
        int status = 0;
        retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); });
        forget_child(pid_);
        end_leftovers(run_);
    }
    started_child(const started_child&) = delete;
    started_child& operator=(const started_child&) = delete;

    int pidfd() const noexcept { return pidfd_.get(); }

    // True once the child has exited; it stays a zombie, so neither its pid nor its group id
    // can be reused while the run holds them.
    bool exited() const {
        siginfo_t info{};
        if (retry_on_eintr([&] {
                return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            }) != 0) {
            fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
        }
        return info.si_pid == pid_;
    }

    // The child itself (it may have left its group) and its group.
    void kill() noexcept {
        if (pidfd_) {
            signal_by_pidfd(pidfd_.get(), SIGKILL);
        } else {
            ::kill(pid_, SIGKILL); // still unreaped, so the pid is still its
        }
        ::kill(-pid_, SIGKILL);
    }

    // Ends what the exited child left running, before its group goes: the child's own
    // children came back here when it exited, and each is stopped before any is killed.
    std::vector<std::string> end_left_behind() noexcept { return end_leftovers(run_); }

    int reap() {
        int status = 0;
        if (retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); }) < 0) {
            fail_at(process_stage::wait, "cannot wait for child " + std::to_string(pid_));
        }
        reaped_ = true;
        forget_child(pid_);
        // A member of the group killed just now may have had children of its own.
        end_leftovers(run_);
        return status;
    }

private:
    pid_t pid_;
    unique_fd pidfd_;
    contained_run run_;
    bool reaped_ = false;
};

std::unique_ptr<started_child> spawn(const child_command& command, pipe_ends& in, pipe_ends& out,
                                     pipe_ends& err) {
    contained_run run = next_run();
    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env = environment_for(command, run.marker);
    auto argv = pointers_to(words);
    auto envp = pointers_to(env);

    // Spawning under the registry's lock means an interrupt either sees this child or stops it
    // from being started, and no reaping of adopted processes takes it for one of them.
    registered_child child = register_child([&] {
        registered_child started;
        if (run.cgroup >= 0) {
            started.pid =
                spawn_in_cgroup(run.cgroup, words[0].c_str(), argv.data(), envp.data(),
                                in.read.get(), out.write.get(), err.write.get(), started.pidfd);
            if (started.pid < 0) {
                fail_at(process_stage::spawn, "cannot start " + words[0]);
            }
            return started;
        }
        spawn_settings settings(in.read.get(), out.write.get(), err.write.get());
        const int error = ::posix_spawn(&started.pid, words[0].c_str(), &settings.actions,
                                        &settings.attr, argv.data(), envp.data());
        if (error != 0) {
            fail_at(process_stage::spawn, "cannot start " + words[0], error);
        }
        return started;
    });
    return std::make_unique<started_child>(std::move(child), std::move(run));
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
        const ssize_t n = retry_on_eintr(
            [&] { return ::read(capture.fd.get(), buffer, std::min(sizeof buffer, budget)); });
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
        const ssize_t n = retry_on_eintr([&] {
            return ::write(fd.get(), input.data(), std::min<std::size_t>(input.size(), 65536));
        });
        if (n > 0) {
            input.remove_prefix(static_cast<std::size_t>(n));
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
    const suite_state suite_before = suite_state_now();
    const auto started = clock::now();
    auto child = spawn(command, in, out_pipe, err_pipe);
    in.read.reset();
    stream_capture out{std::move(out_pipe.read)}, err{std::move(err_pipe.read)};
    out_pipe.write.reset();
    err_pipe.write.reset();
    for (int fd : {in.write.get(), out.fd.get(), err.fd.get()}) {
        set_nonblocking(fd);
    }

    completion done;
    const auto deadline = started + timeout;
    // When the run was over for the report: the child's exit or the kill that ended it.
    auto ended = clock::time_point::max();
    auto end_now = [&] {
        ended = std::min(ended, clock::now());
        child->kill();
    };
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
            end_now();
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
            end_now();
        }
        exited = child->exited();
    }
    const auto over = clock::now();
    done.ran_for = std::min(ended, over) - started;
    // The child is gone; whatever it left behind goes now, then its group. Its last output is
    // already in the pipes, and a process that still holds them cannot hold up the run.
    done.left_behind = child->end_left_behind();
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
    done.cleanup_took = clock::now() - over;
    done.suite_harm = suite_harm_since(suite_before);
    done.out = std::move(out.bytes);
    done.err = std::move(err.bytes);
    if (WIFEXITED(status)) {
        done.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        done.signal = WTERMSIG(status);
    }
    return done;
}

} // namespace hook_chain
