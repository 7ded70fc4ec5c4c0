#include "suite_guard.hpp"

#include "containment.hpp"
#include "fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

namespace hook_chain {
namespace {

// Shared between the suite and its guard.
struct guard_page {
    std::atomic<std::uint64_t> resumes{0};
    std::atomic<std::uint64_t> stopped_ms{0};
};

struct limit_name {
    int resource;
    const char* name;
    const char* what;
};

constexpr limit_name limits[] = {
    {RLIMIT_AS, "RLIMIT_AS", "address space"},
    {RLIMIT_CORE, "RLIMIT_CORE", "core file size"},
    {RLIMIT_CPU, "RLIMIT_CPU", "processor time"},
    {RLIMIT_DATA, "RLIMIT_DATA", "data size"},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", "file size"},
    {RLIMIT_LOCKS, "RLIMIT_LOCKS", "file locks"},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK", "locked memory"},
    {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE", "message queue size"},
    {RLIMIT_NICE, "RLIMIT_NICE", "nice ceiling"},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", "open files"},
    {RLIMIT_NPROC, "RLIMIT_NPROC", "processes"},
    {RLIMIT_RSS, "RLIMIT_RSS", "resident memory"},
    {RLIMIT_RTPRIO, "RLIMIT_RTPRIO", "real-time priority"},
    {RLIMIT_RTTIME, "RLIMIT_RTTIME", "real-time processor time"},
    {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING", "pending signals"},
    {RLIMIT_STACK, "RLIMIT_STACK", "stack size"},
};
constexpr std::size_t limit_count = sizeof limits / sizeof limits[0];

struct shield_state {
    std::mutex mutex;
    bool on = false;
    guard_page* page = nullptr;
    pid_t guard = 0;
    // The limits as the run found them; those a tool changed are put back to these.
    rlimit noted[limit_count] = {};
    rlimit at_start[limit_count] = {};
    // Free bytes where the sandboxes go, when the run started.
    std::string sandbox_parent;
    std::uint64_t free_at_start = 0;
};

shield_state& shield() {
    static shield_state instance;
    return instance;
}

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The guard: looks at the suite ten times a second and resumes it when it has been stopped
// for a fifth of a second, unless its job was stopped from its terminal (a terminal of which
// it is not the foreground). It ends with the suite.
[[noreturn]] void guard_suite(pid_t suite, guard_page* page) {
    std::uint64_t first_seen = 0;
    for (;;) {
        const timespec tenth{0, 100'000'000};
        ::nanosleep(&tenth, nullptr);
        const process_status status = process_status_of(suite);
        if (status.state == 0 || ::getppid() != suite) {
            ::_exit(0);
        }
        const bool job_control = status.terminal != 0 && status.foreground != status.group;
        if (status.state != 'T' || job_control) {
            first_seen = 0;
            continue;
        }
        const std::uint64_t now = steady_ms();
        if (first_seen == 0) {
            first_seen = now;
        } else if (now - first_seen >= 200) {
            // Counted before the suite wakes, so that the run it finishes first sees it.
            page->stopped_ms += now - first_seen;
            ++page->resumes;
            ::kill(suite, SIGCONT);
            first_seen = 0;
        }
    }
}

// Forks the guard; its pid, or 0 with `why` set.
pid_t start_guard(guard_page* page, std::string& why) {
    const pid_t suite = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        why = std::string("no guard against a tool that stops the suite: ") + std::strerror(errno);
        return 0;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != suite) {
            ::_exit(0);
        }
        // Out of the suite's session and process group, so a signal a tool sends those does
        // not reach it, and holding none of the suite's descriptors.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(null, fd);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        guard_suite(suite, page);
    }
    exempt_from_containment(pid);
    return pid;
}

std::string limit_text(const rlimit& limit) {
    const auto one = [](rlim_t value) {
        return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
    };
    return one(limit.rlim_cur) + ":" + one(limit.rlim_max);
}

bool same(const rlimit& a, const rlimit& b) {
    return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max;
}

std::uint64_t free_bytes(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::string bytes_text(std::uint64_t bytes) {
    char text[32];
    if (bytes >= (std::uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else if (bytes >= (std::uint64_t{1} << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

// The processes the suite's tool runs have running now, as a process limit counts them
// (threads included): every descendant of the suite but its guard.
std::uint64_t tool_processes(pid_t guard) {
    std::unordered_map<pid_t, process_status> all;
    for_each_process([&](pid_t pid) {
        if (const process_status status = process_status_of(pid); status.state != 0) {
            all.emplace(pid, status);
        }
    });
    const pid_t suite = ::getpid();
    std::uint64_t count = 0;
    for (const auto& [pid, status] : all) {
        // Up the parents to the suite, or to the top.
        pid_t at = status.parent;
        for (int depth = 0; at > 1 && at != suite && at != guard && depth < 4096; ++depth) {
            const auto up = all.find(at);
            at = up == all.end() ? 0 : up->second.parent;
        }
        if (at == suite && pid != guard) {
            count += std::max<std::uint64_t>(status.threads, 1);
        }
    }
    return count;
}

std::string seconds_text(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

} // namespace

suite_shield::suite_shield() noexcept {
    shield_state& s = shield();
    std::lock_guard lock(s.mutex);
    try {
        // A process of the same user then cannot open the suite's descriptors through
        // /proc/<pid>/fd (to truncate its log or write a result line into it), nor read its
        // memory; root still can.
        if (::prctl(PR_SET_DUMPABLE, 0) != 0) {
            shortfall_ = std::string("the suite's descriptors stay reachable through /proc: ") +
                         std::strerror(errno);
        }
        for (std::size_t i = 0; i < limit_count; ++i) {
            ::getrlimit(limits[i].resource, &s.noted[i]);
            s.at_start[i] = s.noted[i];
        }
        const char* tmpdir = std::getenv("TMPDIR");
        s.sandbox_parent = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
        s.free_at_start = free_bytes(s.sandbox_parent);
        void* page = ::mmap(nullptr, sizeof(guard_page), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED) {
            s.page = new (page) guard_page;
            std::string why;
            s.guard = start_guard(s.page, why);
            if (s.guard == 0) {
                shortfall_ += (shortfall_.empty() ? "" : "; ") + why;
            }
        }
        s.on = true;
    } catch (...) {
        // Without memory for the words, the shield is what it could be.
    }
}

suite_shield::~suite_shield() {
    shield_state& s = shield();
    std::lock_guard lock(s.mutex);
    if (s.guard > 0) {
        ::kill(s.guard, SIGKILL);
        int status = 0;
        retry_on_eintr([&] { return ::waitpid(s.guard, &status, 0); });
        s.guard = 0;
    }
    s.on = false;
    // Tools are over: tools that check the process (a debugger, a leak checker) may look again.
    ::prctl(PR_SET_DUMPABLE, 1);
}

suite_state suite_state_now() noexcept {
    const shield_state& s = shield();
    if (s.page == nullptr) {
        return {};
    }
    return {s.page->resumes.load(), s.page->stopped_ms.load()};
}

std::vector<std::string> suite_harm_since(const suite_state& before) {
    std::vector<std::string> harm;
    shield_state& s = shield();
    std::lock_guard lock(s.mutex);
    if (!s.on) {
        return harm;
    }
    if (s.page != nullptr && s.page->resumes > before.resumes) {
        harm.push_back("stopped the suite (SIGSTOP or the like), which its guard resumed after " +
                       seconds_text(s.page->stopped_ms - before.stopped_ms));
    }
    for (std::size_t i = 0; i < limit_count; ++i) {
        rlimit now{};
        if (::getrlimit(limits[i].resource, &now) != 0 || same(now, s.noted[i])) {
            continue;
        }
        std::string said = "changed the suite's limit of " + std::string(limits[i].what) + " (" +
                           limits[i].name + ") from " + limit_text(s.noted[i]) + " to " +
                           limit_text(now);
        if (::setrlimit(limits[i].resource, &s.noted[i]) == 0) {
            said += ", which the suite put back";
        } else {
            said += std::string("; the suite cannot put it back (") + std::strerror(errno) + ")";
            // Said once: later runs are not blamed for it.
            s.noted[i] = now;
        }
        harm.push_back(std::move(said));
    }
    return harm;
}

std::string damage_since_start(const std::error_code& error) {
    shield_state& s = shield();
    std::lock_guard lock(s.mutex);
    if (!s.on) {
        return {};
    }
    const auto lowered = [&](int resource) -> std::string {
        for (std::size_t i = 0; i < limit_count; ++i) {
            rlimit now{};
            if (limits[i].resource == resource && ::getrlimit(resource, &now) == 0 &&
                !same(now, s.at_start[i])) {
                return "the suite's limit of " + std::string(limits[i].what) + " (" +
                       limits[i].name + ") is " + limit_text(now) + ", " +
                       limit_text(s.at_start[i]) + " when the run started";
            }
        }
        return {};
    };
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
        return lowered(RLIMIT_NOFILE);
    case EAGAIN:
    case ENOMEM: {
        if (std::string said = lowered(RLIMIT_NPROC); !said.empty()) {
            return said;
        }
        // Tools' processes that make up half the limit or more are what fills it; fewer, and
        // the limit is too tight for the run (--test-threads) on its own.
        rlimit processes{};
        ::getrlimit(RLIMIT_NPROC, &processes);
        const std::uint64_t running = tool_processes(s.guard);
        if (processes.rlim_cur != RLIM_INFINITY && running * 2 >= processes.rlim_cur) {
            return "the tools' processes (" + std::to_string(running) +
                   " running now) fill the user's process limit of " +
                   std::to_string(processes.rlim_cur);
        }
        return {};
    }
    case ENOSPC:
    case EDQUOT: {
        const std::uint64_t now = free_bytes(s.sandbox_parent);
        if (now < s.free_at_start) {
            return "the file system of " + s.sandbox_parent + " has " + bytes_text(now) +
                   " free, " + bytes_text(s.free_at_start) + " when the run started";
        }
        return {};
    }
    default:
        return {};
    }
}

} // namespace hook_chain
