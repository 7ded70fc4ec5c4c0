#include "containment.hpp"

#include "run_cgroup.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

// Children that are running now, with their pidfds, so that an interrupt can kill them all and
// the reaping of left-behind processes never takes one of them.
struct child_registry {
    std::mutex mutex;
    std::unordered_map<pid_t, int> children; // pid, also the process group -> pidfd (borrowed)
    std::atomic<bool> interrupted{false};
    std::atomic<bool> contained{false};
    std::atomic<bool> children_files{false}; // the kernel lists each thread's children
    std::atomic<unsigned long> runs{0};
    std::string summary;              // set once, before any run
    std::unordered_set<pid_t> exempt; // the suite's own helpers
};

child_registry& registry() {
    static child_registry instance;
    return instance;
}

// glibc 2.36's <sys/pidfd.h> cannot be included from C++; the system calls are plain enough.
unique_fd open_pidfd(pid_t pid) noexcept {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return unique_fd(fd >= 0 ? static_cast<int>(fd) : -1);
}

// Reads a small /proc file whole; empty when it cannot (the process is gone).
std::string read_proc_file(const std::string& path) {
    std::string text;
    const unique_fd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string proc_path(pid_t pid, std::string_view file) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// The numbers in `text`, which are separated by anything else.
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
    const pid_t self = ::getpid();
    if (!registry().children_files) {
        for_each_process([&](pid_t pid) {
            if (process_status_of(pid).parent == self) {
                pids.push_back(pid);
            }
        });
        return pids;
    }
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) {
        return pids;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
            add_pids(read_proc_file(std::string("/proc/self/task/") + entry->d_name + "/children"),
                     pids);
        }
    }
    return pids;
}

// The children this layer did not start: what came back from the runs.
std::vector<pid_t> adopted_children() {
    std::vector<pid_t> pids = children_of_this_process();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase_if(
        pids, [&](pid_t pid) { return reg.children.contains(pid) || reg.exempt.contains(pid); });
    return pids;
}

// Whether `pid` is what `run` left: it carries the run's marker, or it carries none (it
// cleared its environment, or is not dumpable and hides it) and started since the run did.
// Another run's marker is that run's. A hidden one may be another run's that started later:
// ended with this run, it is ended early, but none outlives its own run.
bool left_by(pid_t pid, const contained_run& run, std::uint64_t started) {
    const std::string env = '\0' + read_proc_file(proc_path(pid, "environ"));
    const std::string named = '\0' + std::string(run_marker_name) + '=';
    if (env.find(named) == std::string::npos) {
        return started >= run.started;
    }
    return env.find('\0' + run.marker + '\0') != std::string::npos ||
           env.ends_with('\0' + run.marker);
}

// Clock ticks since boot, as /proc/<pid>/stat counts a process's start, rounded down.
std::uint64_t boot_ticks_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * per_second +
           static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1'000'000'000;
}

// The live descendants of `roots`, roots included, from one reading of every process's parent.
std::vector<pid_t> trees_of(const std::vector<pid_t>& roots,
                            std::unordered_map<pid_t, char>& states) {
    std::multimap<pid_t, pid_t> children;
    for_each_process([&](pid_t pid) {
        const process_status status = process_status_of(pid);
        if (status.state != 0) {
            children.emplace(status.parent, pid);
            states[pid] = status.state;
        }
    });
    std::vector<pid_t> tree(roots);
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it) {
            tree.push_back(it->second);
        }
    }
    std::erase_if(tree, [&](pid_t pid) { return states[pid] == 'Z' || states[pid] == 0; });
    return tree;
}

// Ends the trees rooted at the adopted children that `run` left (all of them without one)
// and reaps every adopted child that has ended; past `patience`, what was seen is killed once
// and the rest is left for later. A process that keeps
// forking would replace each one killed, so every process of the trees is stopped first, round
// after round until a round finds no new one and all are seen stopped; then all are killed.
std::vector<std::string> end_adopted(const contained_run* run,
                                     std::chrono::milliseconds patience) noexcept {
    std::vector<std::string> commands;
    try {
        const auto until = clock::now() + patience;
        std::unordered_map<pid_t, unique_fd> stopped;
        bool killed = false;
        for (;;) {
            // While processes are being stopped, the zombies stay: a process limit counts them,
            // so a storm that is at its limit cannot replace what it loses.
            const bool reap = stopped.empty() || killed;
            std::vector<pid_t> roots;
            for (const pid_t pid : adopted_children()) {
                const process_status status = process_status_of(pid);
                if (status.state == 'Z' && !reap) {
                    continue;
                }
                if (status.state == 'Z') {
                    // Only this layer reaps children it did not start, and nobody waits for
                    // these; another thread that got there first is no error.
                    int wait_status = 0;
                    if (::waitpid(pid, &wait_status, WNOHANG) == pid) {
                        stopped.erase(pid);
                    }
                    continue;
                }
                if (status.state != 0 && (run == nullptr || stopped.contains(pid) ||
                                          left_by(pid, *run, status.started))) {
                    roots.push_back(pid);
                }
            }
            if (roots.empty()) {
                return commands;
            }
            std::unordered_map<pid_t, char> states;
            bool all_stopped = true;
            for (const pid_t pid : trees_of(roots, states)) {
                if (stopped.contains(pid)) {
                    // One that waits in the kernel (a parent held by vfork until its child
                    // runs, which is stopped too) forks nothing before the stop takes it.
                    const char state = states[pid];
                    all_stopped = all_stopped && (state == 'T' || state == 't' || state == 'D');
                    continue;
                }
                unique_fd pidfd = open_pidfd(pid);
                if (!pidfd) {
                    continue;
                }
                // Stopped first: one that is already a zombie has no command line and is
                // not counted as left behind.
                signal_by_pidfd(pidfd.get(), SIGSTOP);
                if (std::string command = process_command(pid); !command.empty()) {
                    commands.push_back(std::move(command));
                }
                stopped.emplace(pid, std::move(pidfd));
                all_stopped = false;
            }
            const bool out_of_time = clock::now() >= until;
            if (!all_stopped && !out_of_time) {
                continue;
            }
            // Nothing of the trees can fork any more: kill them all, and wait for each to end
            // (it turns into a zombie of ours, reaped on the next round).
            std::vector<pollfd> fds;
            for (const auto& [pid, pidfd] : stopped) {
                signal_by_pidfd(pidfd.get(), SIGKILL);
                fds.push_back({pidfd.get(), POLLIN, 0});
            }
            killed = true;
            for (auto& fd : fds) {
                retry_on_eintr([&] { return ::poll(&fd, 1, 100); });
            }
            if (out_of_time) {
                return commands;
            }
        }
    } catch (...) {
        // Out of memory while cleaning up: what is left goes at the end of the suite.
    }
    return commands;
}

} // namespace

void for_each_process(const std::function<void(pid_t)>& each) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
            each(static_cast<pid_t>(std::atol(entry->d_name)));
        }
    }
}

void exempt_from_containment(pid_t pid) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.exempt.insert(pid);
}

process_status parse_process_status(std::string_view stat) noexcept {
    process_status status;
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 4 > stat.size() || stat[close + 1] != ' ' ||
        stat[close + 3] != ' ') {
        return status;
    }
    // The numbers after the state: parent, group, session, terminal, its foreground group, ...
    // and, nineteen fields after the state, the start time.
    std::uint64_t fields[20] = {};
    bool negative[20] = {};
    std::size_t field = 0;
    for (std::size_t i = close + 4; i < stat.size() && field < 20; ++i) {
        const char c = stat[i];
        if (c == ' ') {
            ++field;
        } else if (c == '-') {
            negative[field] = true;
        } else if (c >= '0' && c <= '9') {
            fields[field] = fields[field] * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    const auto as_pid = [&](std::size_t i) {
        return negative[i] ? pid_t{-1} : static_cast<pid_t>(fields[i]);
    };
    status.state = stat[close + 2];
    status.parent = as_pid(0);
    status.group = as_pid(1);
    status.terminal = static_cast<int>(fields[3]);
    status.foreground = as_pid(4);
    status.threads = fields[16];
    status.started = fields[18];
    return status;
}

process_status process_status_of(pid_t pid) {
    return parse_process_status(read_proc_file(proc_path(pid, "stat")));
}

std::string process_command(pid_t pid) {
    std::string line = read_proc_file(proc_path(pid, "cmdline"));
    while (!line.empty() && line.back() == '\0') {
        line.pop_back();
    }
    if (const auto end = line.find('\0'); line.rfind('/', end) != std::string::npos) {
        line.erase(0, line.rfind('/', end) + 1);
    }
    std::replace(line.begin(), line.end(), '\0', ' ');
    constexpr std::size_t longest = 60;
    if (line.size() > longest) {
        line.resize(longest);
        line += "...";
    }
    return line;
}

contained_run next_run() {
    auto& reg = registry();
    contained_run run;
    run.marker = std::string(run_marker_name) + "=" + std::to_string(::getpid()) + "-" +
                 std::to_string(++reg.runs);
    run.started = boot_ticks_now();
    run.cgroup = reg.contained ? thread_leaf() : -1;
    return run;
}

std::uint64_t tool_runs_started() noexcept {
    return registry().runs;
}

std::string containment_summary() {
    return registry().summary;
}

registered_child register_child(const std::function<registered_child()>& start) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.interrupted) {
        throw run_interrupted();
    }
    registered_child child = start();
    if (!child.pidfd) {
        child.pidfd = open_pidfd(child.pid);
    }
    reg.children.emplace(child.pid, child.pidfd.get());
    return child;
}

void forget_child(pid_t pid) noexcept {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.children.erase(pid);
}

void signal_by_pidfd(int pidfd, int signal) noexcept {
    ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

std::vector<std::string> end_leftovers(const contained_run& run) noexcept {
    if (!registry().contained) {
        return {};
    }
    constexpr std::chrono::seconds patience{5};
    std::vector<std::string> commands;
    if (run.cgroup >= 0) {
        commands = end_leaf_processes(patience);
    }
    std::vector<std::string> adopted = end_adopted(&run, patience);
    try {
        commands.insert(commands.end(), adopted.begin(), adopted.end());
    } catch (...) {
        // No memory to name them: they are ended all the same.
    }
    return commands;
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
    try {
        const std::string no_cgroup = open_run_cgroup();
        reg.summary =
            no_cgroup.empty()
                ? "leftovers: each tool run starts in a cgroup of its own under " +
                      run_cgroup_path() + ", and the suite adopts orphaned processes"
                : "leftovers: the suite adopts orphaned processes and tells each run's apart by "
                  "a marker, or by when they started when they hide it (no cgroup: " +
                      no_cgroup + ")";
    } catch (...) {
        // Without memory to say how, the suite still adopts orphans.
    }
    reg.contained = true;
    return true;
}

void end_descendants() noexcept {
    if (registry().contained) {
        close_run_cgroup();
        end_adopted(nullptr, std::chrono::seconds{5});
    }
}

void interrupt_children() noexcept {
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        reg.interrupted = true;
        for (const auto& [pid, pidfd] : reg.children) {
            if (pidfd >= 0) {
                signal_by_pidfd(pidfd, SIGKILL);
            } else {
                ::kill(pid, SIGKILL);
            }
            ::kill(-pid, SIGKILL);
        }
    }
    // Every run is ending, so whatever came back from any of them goes now.
    if (reg.contained) {
        close_run_cgroup();
        end_adopted(nullptr, std::chrono::milliseconds{0});
    }
}

bool children_interrupted() noexcept {
    return registry().interrupted;
}

} // namespace hook_chain
