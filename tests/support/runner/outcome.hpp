// How a case ended, as the report and the JUnit file show it, and the text of a failure: the
// message, where the check failed, and the transcript of the case's tool runs. Nothing here
// throws but std::bad_alloc.
#pragma once

#include "../journal.hpp"
#include "registry.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace hook_chain {

// A machine failure (setup_error) before the case's first tool run is an error, not a failed
// case: the tool never got its turn. `not_run` is a case --fail-fast did not start.
enum class case_status { passed, failed, error, ignored, interrupted, not_run };

// A line of the expectations file (--expect): the case is known to fail, and why.
struct expectation {
    std::string name;
    std::string reason;
    std::size_t line = 0; // from 1
    std::string file;     // the expectations file, as given
};

// What a case's run says of the tool, with the expectations file taken into account: `xfail`
// failed as a line of it says, `xpass` passed though a line says it fails.
enum class verdict { passed, failed, error, xfail, xpass, not_run };

// One of a slow case's slowest tool runs, kept after its transcript is dropped.
struct slow_run {
    std::string command_line;
    std::chrono::microseconds elapsed{};
};

struct case_outcome {
    const test_case* test = nullptr;
    unsigned iteration = 0;
    case_status status = case_status::interrupted;
    std::string message;
    std::string where;
    case_journal journal;
    std::chrono::steady_clock::duration elapsed{};
    // Set for a case that failed on time or took more than half its --case-timeout: its
    // slowest tool runs, slowest first.
    std::vector<slow_run> slowest;
    // The line of the expectations file that names the case, or null.
    const expectation* expected = nullptr;
};

verdict verdict_of(const case_outcome& outcome) noexcept;

// The verdict as the JSON results spell it: "passed", ..., "not run".
const char* verdict_name(verdict v) noexcept;

// Whether the case makes the run fail: it failed or passed against its expectation, or the
// machine could not set it up.
bool fails_the_run(const case_outcome& outcome) noexcept;

// How many of a slow case's runs the report shows.
inline constexpr std::size_t slow_runs_shown = 3;

// The report shows this much of a failure message, and the outcome keeps no more.
inline constexpr std::size_t message_limit = 8192;

// The report shows this much of a tool run's command line, as of each of its outputs; the whole
// of a longer one goes to a file (see keep_whole_commands).
inline constexpr std::size_t command_limit = 4096;

// The case's name, with the run's number when each case runs more than once.
std::string display_name(const case_outcome& outcome, unsigned repeat);

// The message, where it failed, the promise, what the case laid out, the sandboxes, the slowest
// runs and the transcript of each tool run, as lines of text.
std::string failure_details(const case_outcome& outcome);

// The lines naming what cleaning up after the case met: sandboxes left on disk, mount points
// found in them, processes its tool runs left behind and a clean-up that took long; and the
// lines of its slowest runs. Empty when none.
std::string cleanup_lines(const case_outcome& outcome);
std::string slowest_runs_lines(const case_outcome& outcome);
// The notes of a case as a report shows them: what it said of itself, then the lines above.
std::string notes_lines(const case_outcome& outcome);

// What the sandboxes of a case that otherwise passed say against it: the failure message when
// one was left on disk or held a mount point, else empty. The tool is the one that put there
// what a removal cannot take or must not cross.
std::string sandbox_failure(const case_journal& journal);

} // namespace hook_chain
