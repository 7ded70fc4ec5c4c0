// What a child leaves behind, and its end: this process as the reaper of orphaned descendants,
// the registry of running children that an interrupt kills, and the ending of a run's
// leftovers, even processes that keep forking into new sessions, which are all stopped before
// any is killed. Also the one reader of /proc/<pid>/stat. Reads /proc; throws run_interrupted
// when a child is started after an interrupt, and only std::bad_alloc otherwise.
#pragma once

#include "fd.hpp"

#include <chrono>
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

// A process's state letter ('R', 'S', 'T', 'Z' ...) and parent; state 0 when it is unknown.
struct process_status {
    char state = 0;
    pid_t parent = 0;
};

// Reads the text of /proc/<pid>/stat. The command name in parentheses may hold anything, ") Z "
// included, so the fields are those after the last ')'.
process_status parse_process_status(std::string_view stat) noexcept;

// The status of `pid` now; state 0 when the process is gone.
process_status process_status_of(pid_t pid);

// Makes this process the reaper of orphaned descendants, so that whatever a child leaves behind,
// even in a session of its own, comes back here and dies with its run. Each child carries a
// marker of its run in its environment (HOOK_CHAIN_RUN), which tells concurrent runs' leftovers
// apart. From then on the layer also reaps every child of this process that it did not start.
// False when the kernel cannot do it; descendants may then outlive their run.
bool contain_descendants() noexcept;

// Kills and reaps every process that came back to this one: for when all runs are over.
void end_descendants() noexcept;

// Kills every running child, its process group and, with containment on, every descendant
// that came back, and refuses to start new ones. Safe to call from any thread (not from a
// signal handler).
void interrupt_children() noexcept;
bool children_interrupted() noexcept;

// ---- For the process layer ----

// The variable that names a child's run in its environment.
inline constexpr std::string_view run_marker_name = "HOOK_CHAIN_RUN";

// "HOOK_CHAIN_RUN=<this pid>-<a number no other run of this process has>".
std::string next_run_marker();

// A child started by register_child: its pid (also its process group) and a pidfd, which is
// empty when the kernel has none.
struct registered_child {
    pid_t pid = 0;
    unique_fd pidfd;
};

// Starts a child through `start`, which returns its pid or throws, under the registry's lock:
// an interrupt either sees the child or keeps it from starting (run_interrupted).
registered_child register_child(const std::function<pid_t()>& start);

// Takes a reaped child out of the registry.
void forget_child(pid_t pid) noexcept;

// Sends `signal` to the process behind `pidfd`, which cannot be another that took its pid.
void signal_by_pidfd(int pidfd, int signal) noexcept;

// With containment on, ends every process the run marked `marker` (a whole "NAME=value") left
// behind: each process of each tree that came back here is stopped, round after round until no
// new one appears, then all are killed and reaped. Returns the command line of each process
// ended, in the order found; empty when containment is off or nothing was left.
std::vector<std::string> end_leftovers(const std::string& marker) noexcept;

} // namespace hook_chain
