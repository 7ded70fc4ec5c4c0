// Running the schedule: every selected case, as many times as asked, in registry or shuffled
// order, on worker threads, each case with its own journal; an exception out of a case becomes
// its outcome. With --repeat a failure that repeats an earlier one is kept once. Throws nothing
// but std::bad_alloc: a worker thread that cannot start lowers the concurrency.
#pragma once

#include "options.hpp"
#include "outcome.hpp"
#include "signal_watch.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain {

// Every selected case, `repeat` times, in the order they will start: the registry's, or
// shuffled with `seed`.
std::vector<case_outcome> make_schedule(std::span<const test_case> cases,
                                        const runner_options& options, bool shuffle,
                                        std::uint64_t seed);

// Cuts each command line of the case's transcript longer than the report shows, as its outputs
// are cut, and for a failed case writes the whole of it where the user can still reach it: its
// kept sandbox (--keep), else `folder` (beside the JUnit report) when not empty; the cut line
// says where.
void keep_whole_commands(case_outcome& outcome, const std::filesystem::path& folder);

// Why a case that passed against its expectation fails the run, for its message.
std::string unexpected_pass_text(const expectation& expected);

// Runs one case and records how it ended; --case-timeout sets its journal's deadline. A failure
// message starts with the promise the registry names for the case. A setup_error after the
// case's first tool run fails the case: the tool left something in the way. The sandboxes its
// journal was handed (--keep) are kept when the case failed or could not be set up and removed
// otherwise: the verdict, with the registry's flags, is known only here.
void run_case(case_outcome& outcome);

// Once every run is over and what they left is ended: a sandbox that could not be removed is
// tried again, and one a case removed that is there again (a leftover process put it back) is
// removed once more, failing a case that passed.
void recheck_sandboxes(std::vector<case_outcome>& schedule);

// With --repeat, a failure that repeats an earlier one of the same case word for word is shown
// once; the later ones keep only which run they repeat, so a long run against a tool that fails
// alike every time holds one message and transcript per case, not one per run. Runs finish out
// of order: the details stay with the earliest run, and every later one names it.
class repeated_failures {
public:
    explicit repeated_failures(unsigned repeat) : repeat_(repeat) {}

    // Folds a finished outcome into the earlier ones; safe from several threads.
    void fold(case_outcome& outcome);

private:
    struct group {
        explicit group(case_outcome* first) : kept(first) {}
        group(case_outcome* first, std::vector<case_outcome*> others)
            : kept(first), later(std::move(others)) {}
        case_outcome* kept;
        std::vector<case_outcome*> later;
    };

    void point_at_kept(case_outcome& later, const group& same) const;

    unsigned repeat_;
    std::mutex mutex_;
    // The key views the kept outcome's message, which stays as it is from then on.
    std::map<std::pair<const test_case*, std::string_view>, group> groups_;
};

// Runs the schedule on `threads` workers until it is done, `watch` is interrupted or (with
// `fail_fast`) a case failed; cases never started then end as not_run. Calls
// `finished` for each case as it ends (from the worker's thread, one call at a time per
// outcome; the callee serialises). A worker thread that cannot be started (a process limit)
// leaves the run to those that were, the calling thread always among them, after a call of
// `on_fewer_threads` with their number and the error.
void run_schedule(
    std::vector<case_outcome>& schedule, unsigned threads, unsigned repeat, bool fail_fast,
    const interrupt_watch& watch, const std::function<void(const case_outcome&)>& finished,
    const std::function<void(std::size_t, const std::system_error&)>& on_fewer_threads = {});

} // namespace hook_chain
