// The history explorer's cost per tool run: the same seeded histories replayed by the explorer
// (the suite's process layer, the model, parsing and checks after every step) or, with
// --floor, by a bare launcher that runs the same commands with the same input in the same kind
// of sandbox and looks at nothing. The two invocations differ only in what surrounds each run.
//
//   bench_history_explorer [--floor] [--seed S] [--histories N] [--length L]
//
// With --floor, prints the number of tool runs on standard error. Exits 1 when a history diverged
// (the explorer) or a run could not be started (the floor).
#include "support/history.hpp"
#include "support/history_replay.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A file in memory holding `content`, read from its start.
int memory_file(std::string_view content) {
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0) {
        die("memfd_create");
    }
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR) {
            die("write");
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

// posix_spawn with the command's environment, input from memory, output into memory.
void bare_run(const hook_chain::child_command& command, std::string_view input) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        bool replaced = false;
        for (const auto& n : command.unset) {
            replaced = replaced || n == name;
        }
        for (const auto& [n, value] : command.env) {
            replaced = replaced || n == name;
        }
        if (!replaced) {
            env_text.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : command.env) {
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp, argv;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string program = command.program.string();
    std::vector<std::string> args = command.args;
    argv.push_back(program.data());
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    const int in = memory_file(input), out = memory_file({}), err = memory_file({});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (const int fd : {in, out, err}) {
        ::close(fd);
    }
    if (spawned != 0) {
        errno = spawned;
        die("cannot start " + program);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("waitpid");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    bool floor = false;
    std::uint64_t seed = 1;
    unsigned histories = 12;
    std::size_t length = 24;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--floor") {
            floor = true;
        } else if (word == "--seed" && has_value) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--histories" && has_value) {
            histories = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--length" && has_value) {
            length = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--floor] [--seed S] [--histories N] [--length L]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        std::size_t runs = 0;
        for (unsigned i = 0; i < histories; ++i) {
            const auto h = hook_chain::history::generate(seed + i, length);
            if (floor) {
                runs += hook_chain::history::replay_bare(h, bare_run);
            } else {
                const auto result = hook_chain::history::replay(h);
                if (result.failure) {
                    std::fprintf(stderr, "history %u diverged at step %zu: %s\n", i,
                                 result.failure->step, result.failure->got.c_str());
                    return 1;
                }
            }
        }
        if (floor) {
            std::fprintf(stderr, "%zu tool runs\n", runs);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
