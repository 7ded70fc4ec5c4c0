// The suite out of the tool's reach: what a tool can do to the suite itself rather than to its
// sandbox, and how the suite keeps it from doing it or notices. The suite is made not dumpable,
// so a process of the same user cannot open its descriptors through /proc (root still can);
// a guard process of its own resumes the suite when something stops it (SIGSTOP cannot be
// blocked), unless the suite's job was stopped from its terminal; and the suite's resource
// limits, which `prlimit --pid` changes from outside, are compared after each run and put back.
// Reads /proc; throws nothing.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace hook_chain {

// Shields the suite for the scope of a run: not dumpable, the guard started, the resource
// limits noted; all undone at the end. Construct before any thread starts (the guard is
// forked).
class suite_shield {
public:
    suite_shield() noexcept;
    ~suite_shield();
    suite_shield(const suite_shield&) = delete;
    suite_shield& operator=(const suite_shield&) = delete;

    // What could not be done, for the report's header; empty when all was.
    const std::string& shortfall() const noexcept { return shortfall_; }

private:
    std::string shortfall_;
};

// The suite's state that a tool could change: for comparing after a run.
struct suite_state {
    std::uint64_t resumes = 0;    // how often the guard found the suite stopped and resumed it
    std::uint64_t stopped_ms = 0; // for how long in all
};

suite_state suite_state_now() noexcept;

// What was done to the suite since `before`, one sentence each ("stopped the suite, which its
// guard resumed after 1.2 s"; "lowered the suite's limit of open files (RLIMIT_NOFILE) from
// 1024:1048576 to 6:6, which the suite put back"), putting back every limit it can. Empty when
// nothing was, and outside a shielded run.
std::vector<std::string> suite_harm_since(const suite_state& before);

// What changed on the machine since the run started that explains `error`, a set-up failure
// after tools ran: a resource limit of the suite's lower than it was ("the suite's limit of
// open files (RLIMIT_NOFILE) is 6:6, 1024:1048576 when the run started"), the user's processes
// at their limit, or the sandboxes' file system fuller than it was. Empty when nothing measured
// explains it, and outside a shielded run.
std::string damage_since_start(const std::error_code& error);

} // namespace hook_chain
