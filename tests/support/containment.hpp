// What a child leaves behind, and its end: this process as the reaper of orphaned descendants,
// a cgroup of the suite's own where the system offers one (run_cgroup.hpp), the registry of
// running children that an interrupt kills, and the ending of a run's leftovers, even
// processes that keep forking into new sessions or hide which run they came from, which are
// all stopped before any is killed. Also the one reader of /proc/<pid>/stat. Reads /proc;
// throws run_interrupted when a child is started after an interrupt, and only std::bad_alloc
// otherwise.
#pragma once

#include "fd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace hook_chain {

// Thrown instead of starting a child once the run has been interrupted.
class run_interrupted : public std::runtime_error {
public:
    run_interrupted() : std::runtime_error("interrupted") {}
};

// A process's state letter ('R', 'S', 'T', 'Z' ...), parent, process group, controlling
// terminal (0 for none), the foreground group of that terminal, and when it started (clock
// ticks since boot); state 0 when it is unknown.
struct process_status {
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    int terminal = 0;
    pid_t foreground = 0;
    std::uint64_t threads = 0;
    std::uint64_t started = 0;
};

// Reads the text of /proc/<pid>/stat. The command name in parentheses may hold anything, ") Z "
// included, so the fields are those after the last ')'.
process_status parse_process_status(std::string_view stat) noexcept;

// The status of `pid` now; state 0 when the process is gone.
process_status process_status_of(pid_t pid);

// Calls `each` with the pid of every process /proc lists now.
void for_each_process(const std::function<void(pid_t)>& each);

// `pid`'s command line as a report names it: the program's file name and its arguments, cut;
// empty for a zombie or a process that is gone.
std::string process_command(pid_t pid);

// Makes this process the reaper of orphaned descendants, so that whatever a child leaves behind,
// even in a session of its own, comes back here and dies with its run; and, where the system
// offers it, starts every tool run in a cgroup of the suite's own, which no process can leave
// without privileges. Each child also carries a marker of its run in its environment
// (HOOK_CHAIN_RUN); a leftover that drops it or hides it (a process that cleared its
// environment or is not dumpable) is told by when it started. From then on the layer also reaps
// every child of this process that it did not start. False when the kernel cannot adopt
// orphans; descendants may then outlive their run.
bool contain_descendants() noexcept;

// How leftovers are found on this machine, for the report's header: the cgroup and its path,
// or adoption alone and why there is no cgroup; empty before contain_descendants.
std::string containment_summary();

// Kills and reaps every process that came back to this one or is in the suite's cgroup: for
// when all runs are over.
void end_descendants() noexcept;

// Kills every running child, its process group and, with containment on, every descendant
// that came back, and refuses to start new ones. Safe to call from any thread (not from a
// signal handler).
void interrupt_children() noexcept;
bool children_interrupted() noexcept;

// Leaves the child `pid` of this process alone: a helper of the suite's own, no leftover.
void exempt_from_containment(pid_t pid);

// How many tool runs this process has started: set-up that fails after one may be failing on
// what a tool did.
std::uint64_t tool_runs_started() noexcept;

// ---- For the process layer ----

// The variable that names a child's run in its environment.
inline constexpr std::string_view run_marker_name = "HOOK_CHAIN_RUN";

// One tool run as containment follows it: the marker its processes inherit, when it started,
// and the cgroup leaf it starts in (-1 for none).
struct contained_run {
    std::string marker; // "HOOK_CHAIN_RUN=<this pid>-<a number no other run has>"
    std::uint64_t started = 0;
    int cgroup = -1;
};

// A new run of the calling thread, ready to spawn.
contained_run next_run();

// A child started by register_child: its pid (also its process group) and a pidfd, which is
// empty when the kernel has none.
struct registered_child {
    pid_t pid = 0;
    unique_fd pidfd;
};

// Starts a child through `start`, which returns it or throws, under the registry's lock: an
// interrupt either sees the child or keeps it from starting (run_interrupted). A pidfd is
// opened for it when `start` gave none.
registered_child register_child(const std::function<registered_child()>& start);

// Takes a reaped child out of the registry.
void forget_child(pid_t pid) noexcept;

// Sends `signal` to the process behind `pidfd`, which cannot be another that took its pid.
void signal_by_pidfd(int pidfd, int signal) noexcept;

// With containment on, ends every process `run` left behind: what is in its cgroup leaf, frozen
// and killed at once; then each tree that came back here carrying its marker, or carrying none
// and started since the run did, stopped process by process, round after round until no new
// one appears, then all killed and reaped. Returns the command line of each process ended, in
// the order found; empty when containment is off or nothing was left.
std::vector<std::string> end_leftovers(const contained_run& run) noexcept;

} // namespace hook_chain
