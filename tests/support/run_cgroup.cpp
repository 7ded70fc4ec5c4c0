#include "run_cgroup.hpp"

#include "containment.hpp"
#include "tree_removal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

struct run_cgroup_state {
    std::string path; // empty: none
    std::atomic<unsigned long> leaves{0};
};

run_cgroup_state& state() {
    static run_cgroup_state instance;
    return instance;
}

std::string read_file(const std::string& path) {
    std::string text;
    const unique_fd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    char buffer[4096];
    for (ssize_t n;
         fd && (n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); })) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Writes `word` to a cgroup control file; the errno, or 0.
int write_control(const std::string& file, std::string_view word) {
    const unique_fd fd(retry_on_eintr([&] { return ::open(file.c_str(), O_WRONLY | O_CLOEXEC); }));
    if (!fd) {
        return errno;
    }
    return retry_on_eintr([&] { return ::write(fd.get(), word.data(), word.size()); }) ==
                   static_cast<ssize_t>(word.size())
               ? 0
               : errno;
}

std::vector<pid_t> pids_in(const std::string& folder) {
    std::vector<pid_t> pids;
    const std::string text = read_file(folder + "/cgroup.procs");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) {
            pids.push_back(static_cast<pid_t>(std::atol(text.c_str() + at)));
        }
        at = end + 1;
    }
    return pids;
}

// Whether cgroup.events in `folder` says `key` is 1 ("populated", "frozen").
bool event_set(const std::string& folder, std::string_view key) {
    const std::string events = read_file(folder + "/cgroup.events");
    const std::string wanted = std::string(key) + " 1";
    return events.starts_with(wanted + "\n") ||
           events.find("\n" + wanted + "\n") != std::string::npos;
}

// Waits, sleeping ever longer up to 10 ms, until `done` or `until`.
template <typename Done> bool wait_for(Done&& done, clock::time_point until) {
    for (std::chrono::microseconds pause{100};;
         pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds{10})) {
        if (done()) {
            return true;
        }
        if (clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
}

// Kills every process in the cgroup `folder`, again while new ones appear, until it is empty
// or `until`; true when it is empty. Each is killed by its pid, not through cgroup.kill: some
// kernels go on killing every child later born into a cgroup that was killed that way.
bool kill_all_in(const std::string& folder, clock::time_point until) {
    return wait_for(
        [&] {
            const std::vector<pid_t> pids = pids_in(folder);
            for (const pid_t pid : pids) {
                ::kill(pid, SIGKILL);
            }
            return pids.empty() && !event_set(folder, "populated");
        },
        until);
}

// A thread's leaf, removed when the thread ends (it is empty by then: every run ends what it
// left).
struct leaf {
    std::string path;
    unique_fd fd; // its cgroup.procs, for a child to move itself in
    ~leaf() {
        if (!path.empty()) {
            ::rmdir(path.c_str());
        }
    }
};

thread_local leaf this_thread_leaf;

// Makes a fresh leaf for the calling thread; false when it cannot.
bool make_leaf() {
    const std::string& root = state().path;
    if (root.empty()) {
        return false;
    }
    std::string path = root + "/thread-" + std::to_string(++state().leaves);
    if (::mkdir(path.c_str(), 0755) != 0) {
        return false;
    }
    unique_fd fd(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        ::rmdir(path.c_str());
        errno = error;
        return false;
    }
    this_thread_leaf.path = std::move(path);
    this_thread_leaf.fd = std::move(fd);
    return true;
}

// Calls `each` with the path of every leaf in the suite's cgroup `folder`.
template <typename Each> void for_each_leaf(const std::string& folder, Each&& each) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).starts_with("thread-")) {
            each(folder + "/" + entry->d_name);
        }
    }
}

// Removes a suite's cgroup folder with its leaves; only empty ones go.
void remove_cgroup_folder(const std::string& folder) {
    for_each_leaf(folder, [](const std::string& leaf) { ::rmdir(leaf.c_str()); });
    ::rmdir(folder.c_str());
}

// Frees the folders of the suite's cgroup when the process ends: by then every leaf is empty.
void remove_run_cgroup() {
    if (!state().path.empty()) {
        remove_cgroup_folder(state().path);
    }
}

// The folder of the calling process's own cgroup in the cgroup2 file system, or why there is
// none.
std::string own_cgroup_folder(std::string& why) {
    std::string own;
    const std::string lines = read_file("/proc/self/cgroup");
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = std::min(lines.find('\n', at), lines.size());
        if (lines.compare(at, 3, "0::") == 0) {
            own = lines.substr(at + 3, end - at - 3);
        }
        at = end + 1;
    }
    const auto mounts = mount_table();
    const auto v2 = std::find_if(mounts.begin(), mounts.end(),
                                 [](const mount_entry& m) { return m.type == "cgroup2"; });
    if (v2 == mounts.end() || own.empty()) {
        why = "no cgroup2 file system is mounted";
        return {};
    }
    // The mount may show a sub-tree of the hierarchy (a cgroup namespace shows its own root).
    if (v2->root != "/" && own.starts_with(v2->root)) {
        own.erase(0, v2->root.size());
    }
    return v2->point + (own == "/" ? "" : own);
}

// Removes the cgroups that suites which have ended left behind (killed before their clean-up);
// only empty ones go.
void remove_stale_cgroups(const std::string& parent) {
    DIR* dir = ::opendir(parent.c_str());
    if (dir == nullptr) {
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with("hook_chain-")) {
            continue;
        }
        const pid_t owner = static_cast<pid_t>(std::atol(entry->d_name + 11));
        if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        remove_cgroup_folder(parent + "/" + std::string(name));
    }
}

// What a child started with CLONE_VM does before the program runs, and what it reports: it
// shares the suite's memory (so it costs no copy of it) but has its own stack and its own
// signal handlers.
struct child_plan {
    int procs = -1; // the leaf's cgroup.procs; the child moves itself in before anything runs
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int in = -1, out = -1, err = -1;
    bool exec = true; // false: only join the cgroup and exit (a probe)
    volatile int error = 0;
};

// Nothing but system calls, as in a vforked child: the parent's thread waits until the exec.
__attribute__((no_sanitize("address"))) int become(void* arg) {
    child_plan& plan = *static_cast<child_plan*>(arg);
    const auto failed = [&] {
        plan.error = errno;
        ::_exit(127);
    };
    if (::write(plan.procs, "0", 1) != 1) {
        failed();
    }
    if (!plan.exec) {
        ::_exit(0);
    }
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) {
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    // A session of its own: no controlling terminal, and a group of its own to kill.
    if (::setsid() < 0 || ::dup2(plan.in, STDIN_FILENO) < 0 ||
        ::dup2(plan.out, STDOUT_FILENO) < 0 || ::dup2(plan.err, STDERR_FILENO) < 0) {
        failed();
    }
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 4096; ++fd) {
            ::close(fd);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    failed();
    return 127;
}

// Starts a child that follows `plan` and returns its pid (and its pidfd), -1 with errno set
// when it could not start or failed before the program ran (it is reaped then).
pid_t start_child(child_plan& plan, unique_fd& pidfd) {
    constexpr std::size_t stack_size = 64 * 1024;
    thread_local const std::unique_ptr<char[]> stack(new char[stack_size]);
    int child_pidfd = -1;
    // No handler of the suite's may run on the child's stack before it has reset them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::clone(become, stack.get() + stack_size,
                              CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &child_pidfd);
    const int clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        errno = clone_error;
        return -1;
    }
    unique_fd owned(child_pidfd);
    if (plan.error != 0 || !plan.exec) {
        int status = 0;
        retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
        errno = plan.error;
        return plan.error != 0 ? -1 : pid;
    }
    pidfd = std::move(owned);
    return pid;
}

// Whether a child can move into `procs`'s cgroup: the system may refuse (permissions, a
// cgroup with controllers that holds processes itself).
int probe_leaf(int procs) {
    child_plan plan;
    plan.procs = procs;
    plan.exec = false;
    unique_fd pidfd;
    return start_child(plan, pidfd) < 0 ? errno : 0;
}

} // namespace

std::string open_run_cgroup() {
    run_cgroup_state& s = state();
    if (!s.path.empty()) {
        return {};
    }
    std::string why;
    const std::string own = own_cgroup_folder(why);
    if (own.empty()) {
        return why;
    }
    remove_stale_cgroups(own);
    const std::string path = own + "/hook_chain-" + std::to_string(::getpid());
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return "cannot create " + path + ": " + std::strerror(errno);
    }
    s.path = path;
    if (!make_leaf()) {
        const int error = errno;
        ::rmdir(path.c_str());
        s.path.clear();
        return "cannot create a cgroup in " + path + ": " + std::strerror(error);
    }
    if (const int error = probe_leaf(this_thread_leaf.fd.get()); error != 0) {
        ::rmdir(this_thread_leaf.path.c_str());
        this_thread_leaf.path.clear();
        this_thread_leaf.fd.reset();
        ::rmdir(path.c_str());
        s.path.clear();
        return "cannot start a process in a cgroup under " + path + ": " + std::strerror(error);
    }
    std::atexit(remove_run_cgroup);
    return {};
}

const std::string& run_cgroup_path() noexcept {
    return state().path;
}

int thread_leaf() noexcept {
    try {
        if (!this_thread_leaf.fd && !make_leaf()) {
            return -1;
        }
        return this_thread_leaf.fd.get();
    } catch (...) {
        return -1;
    }
}

std::vector<std::string> end_leaf_processes(std::chrono::milliseconds patience) noexcept {
    std::vector<std::string> commands;
    try {
        const std::string folder = this_thread_leaf.path;
        if (folder.empty() || !event_set(folder, "populated")) {
            return commands;
        }
        const auto until = clock::now() + patience;
        // Frozen, none can fork any more while they are named and killed.
        write_control(folder + "/cgroup.freeze", "1");
        wait_for([&] { return event_set(folder, "frozen"); },
                 std::min(until, clock::now() + std::chrono::milliseconds{500}));
        for (const pid_t pid : pids_in(folder)) {
            if (std::string command = process_command(pid); !command.empty()) {
                commands.push_back(std::move(command));
            }
        }
        const bool emptied = kill_all_in(folder, until);
        write_control(folder + "/cgroup.freeze", "0");
        if (!emptied) {
            // Whatever stays there must not be taken for the next run's: a fresh leaf.
            this_thread_leaf.fd.reset();
            this_thread_leaf.path.clear();
        }
    } catch (...) {
        // Out of memory: what is left goes at the end of the suite.
    }
    return commands;
}

void close_run_cgroup() noexcept {
    const std::string& root = state().path;
    if (root.empty()) {
        return;
    }
    try {
        const auto until = clock::now() + std::chrono::seconds{5};
        for_each_leaf(root, [&](const std::string& leaf) { kill_all_in(leaf, until); });
    } catch (...) {
        // Out of memory: the processes stay in the cgroup, which then stays too.
    }
}

pid_t spawn_in_cgroup(int cgroup, const char* path, char* const argv[], char* const envp[], int in,
                      int out, int err, unique_fd& pidfd) noexcept {
    child_plan plan;
    plan.procs = cgroup;
    plan.path = path;
    plan.argv = argv;
    plan.envp = envp;
    plan.in = in;
    plan.out = out;
    plan.err = err;
    try {
        return start_child(plan, pidfd);
    } catch (...) {
        errno = ENOMEM; // no stack for the child
        return -1;
    }
}

} // namespace hook_chain
