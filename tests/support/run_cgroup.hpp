// A cgroup (version 2) of the suite's own, where the system offers one: below the suite's own
// cgroup, one leaf per thread that starts tools, so that every process a tool run starts is
// in its run's leaf from birth and stays there whatever it does to its environment, session
// or parent. Reads /proc/self/mountinfo and /proc/self/cgroup, writes the cgroup file system.
// Throws nothing but std::bad_alloc.
#pragma once

#include "fd.hpp"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace hook_chain {

// Makes the suite's cgroup <cgroup2 mount><own cgroup>/hook_chain-<pid> and checks that a
// child can be started in a leaf of it. Empty on success, else why not ("no cgroup2 file
// system is mounted", "cannot create ...: Permission denied").
std::string open_run_cgroup();

// The suite's cgroup folder; empty when there is none.
const std::string& run_cgroup_path() noexcept;

// The leaf of the calling thread, made on first use, as a descriptor of its cgroup.procs,
// which a child writes to move itself in before anything of it runs; -1 without a run cgroup or
// when the leaf cannot be made.
int thread_leaf() noexcept;

// Ends every process in the calling thread's leaf: frozen first so that none can fork, named
// (the command line of each), then killed, and waited for until the leaf is empty or
// `patience` has passed. A leaf that stays populated is given up for a fresh one.
std::vector<std::string> end_leaf_processes(std::chrono::milliseconds patience) noexcept;

// Kills every process in the suite's cgroup and removes its folders: for when all runs are
// over.
void close_run_cgroup() noexcept;

// Starts `path` with `argv` and `envp` in the cgroup whose cgroup.procs `cgroup` is (see
// thread_leaf), in a session of its own, with `in`, `out` and `err` (descriptors above 2) as its
// standard streams and every other descriptor closed, all signals at their defaults and none
// blocked. The child shares the suite's memory until the exec, as posix_spawn's does, so that
// starting it costs no copy of the suite. Returns the pid and sets `pidfd`; -1 with errno set
// when the child could not be started or could not run the program.
pid_t spawn_in_cgroup(int cgroup, const char* path, char* const argv[], char* const envp[], int in,
                      int out, int err, unique_fd& pidfd) noexcept;

} // namespace hook_chain
