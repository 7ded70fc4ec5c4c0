/*
 * Runs one child process from start to end on the calling thread: it flattens the command into
 * argv and envp arrays, spawns the child on three pipes, feeds and drains them from one poll loop,
 * then reaps the child and fills in a completion. The arrays hold pointers into vectors of
 * strings, so those vectors have to stay untouched until the spawn has returned. After the spawn
 * the parent gives up the child's pipe ends, because an output reaches end of file only once no
 * writer is left. The wait comes last, when both outputs have ended.
 */
#include "bare_launch.hpp"

#include "support/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace bench {
namespace {

// Takes the reason from errno, so call it right after the failing call, before anything else can
// change errno.
[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The inherited environment with the command's removals and settings applied.
std::vector<std::string> environment_of(const hook_chain::child_command& command) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry without '=' counts as a name in full: find gives npos and substr then takes
        // everything.
        const std::string_view name = entry.substr(0, entry.find('='));
        // A name that is set loses its inherited entry here and gains the new one below. With
        // HOME=/a inherited and HOME set to /b, only HOME=/b reaches the child. A name both set
        // and unset ends up set.
        const bool set = std::any_of(command.env.begin(), command.env.end(),
                                     [&](const auto& v) { return v.first == name; });
        const bool unset =
            std::find(command.unset.begin(), command.unset.end(), name) != command.unset.end();
        if (!set && !unset) {
            env.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : command.env) {
        env.push_back(name + "=" + value);
    }
    return env;
}

struct pipe_ends {
    hook_chain::unique_fd read, write;
};

pipe_ends make_pipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the child, and out of children that other
    // threads start meanwhile. A child holding the write end of its own input pipe would never see
    // that input end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        die("cannot create a pipe");
    }
    return {hook_chain::unique_fd(fds[0]), hook_chain::unique_fd(fds[1])};
}

// The argv or envp of `words`: pointers to each, then a null.
std::vector<char*> null_terminated(std::vector<std::string>& words) {
    // One slot more than there are words, so the last stays null: two words give three slots. The
    // pointers lead into the strings themselves; growing or destroying `words` leaves them
    // dangling.
    std::vector<char*> list(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), list.begin(),
                   [](std::string& word) { return word.data(); });
    return list;
}

} // namespace

hook_chain::completion bare_launch(const hook_chain::child_command& command, std::string_view input,
                                   std::chrono::milliseconds, std::size_t) {
    // Taken before any set-up, so ran_for covers building the environment, the spawn, the draining
    // and the wait.
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> env = environment_of(command);
    std::vector<std::string> words{command.program.string()};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> envp = null_terminated(env), argv = null_terminated(words);

    pipe_ends in = make_pipe(), out = make_pipe(), err = make_pipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies that dup2 makes on 0, 1 and 2 do not carry close-on-exec, so they are the ones
    // that survive into the program.
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
    // The floor ignores SIGPIPE (a tool may exit before reading its input); the tool must not.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    // A session of its own, as the suite gives every tool run: a case may play a host that kills
    // the hook's whole process group, which would otherwise be the benchmark's own.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn does not search PATH, and it returns its error number as its result, which is
    // why that number is put in errno before die.
    const int spawned =
        ::posix_spawn(&pid, words.front().c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While out.write or err.write stayed open here, the reads below would never meet end of file.
    // While in.read did, writing to a child that has exited would fill the pipe instead of
    // failing.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (spawned != 0) {
        errno = spawned;
        die("cannot start " + words.front());
    }
    // Input and outputs together: a large body does not fit a pipe.
    ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    if (input.empty()) {
        in.write.reset();
    }
    // The order matters: 0 and 1 also index `captured`, and 2 is the input. Pointers let a reset
    // inside the loop show in the next round.
    hook_chain::unique_fd* const ends[3] = {&out.read, &err.read, &in.write};
    std::size_t written = 0;
    char buffer[65536];
    std::string captured[2];
    // Ends with the outputs, whether or not all the input was taken.
    while (out.read || err.read) {
        pollfd fds[3];
        for (int i = 0; i < 3; ++i) {
            fds[i] = {ends[i]->get(), static_cast<short>(i < 2 ? POLLIN : POLLOUT), 0};
        }
        if (hook_chain::retry_on_eintr([&] { return ::poll(fds, 3, -1); }) < 0) {
            die("cannot poll");
        }
        // Nonzero revents also covers the error poll reports when the child has closed its input;
        // the write then fails and the end is closed.
        if (in.write && fds[2].revents != 0) {
            const ssize_t n = hook_chain::retry_on_eintr([&] {
                return ::write(in.write.get(), input.data() + written, input.size() - written);
            });
            // A partial write moves the offset on. If 65536 of 100000 bytes are taken, the next
            // round offers the other 34464. EAGAIN leaves the offset alone and tries again later.
            written += n > 0 ? static_cast<std::size_t>(n) : 0;
            if ((n < 0 && errno != EAGAIN) || written == input.size()) {
                in.write.reset();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (!*ends[i] || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = hook_chain::retry_on_eintr(
                [&] { return ::read(ends[i]->get(), buffer, sizeof buffer); });
            if (n > 0) {
                captured[i].append(buffer, static_cast<std::size_t>(n));
            } else {
                // Zero is end of file and a negative result is an error; either one finishes this
                // stream.
                ends[i]->reset();
            }
        }
    }
    // A child may close its outputs and still be reading its input. Without this it would wait for
    // an end that never comes, and waitpid with it.
    in.write.reset();
    int status = 0;
    if (hook_chain::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
        die("cannot wait for " + words.front());
    }
    hook_chain::completion done;
    done.out = std::move(captured[0]);
    done.err = std::move(captured[1]);
    // One of the two fields tells the ending: exit status 3 gives exit_code 3 and signal 0, death
    // by signal 9 gives exit_code -1 and signal 9.
    done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    done.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    done.ran_for = std::chrono::steady_clock::now() - started;
    return done;
}

} // namespace bench
