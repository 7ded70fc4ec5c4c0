#include "execution.hpp"

#include "../check.hpp"
#include "../files.hpp"
#include "../process.hpp"
#include "../run_settings.hpp"
#include "../sandbox.hpp"
#include "../setup_error.hpp"
#include "../suite_guard.hpp"
#include "../text.hpp"
#include "../tree_removal.hpp"
#include "suite_context.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <source_location>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

// Where a check failed, relative to the source tree when the compiler gave an absolute path.
std::string place(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto tests = file.rfind("/tests/"); tests != std::string_view::npos) {
        file.remove_prefix(tests + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line());
}

bool failed_on_time(const case_outcome& outcome) {
    if (outcome.status != case_status::failed) {
        return false;
    }
    return outcome.message.find("timeout") != std::string::npos ||
           std::any_of(
               outcome.journal.runs.begin(), outcome.journal.runs.end(),
               [](const tool_run_record& run) { return run.outcome.starts_with("timed out"); });
}

// A case's failure as the report gives it: after the promise the case proves, so that every
// failing message of both suites starts with it. The registry binds a case to its promise; the
// case's own checks say only what went wrong.
std::string failure_text(const test_case& test, std::string_view message) {
    const std::string text = test.promise.empty()
                                 ? std::string(message)
                                 : std::string(test.promise) + ": " + std::string(message);
    return clip(text, message_limit);
}

// A file name for what belongs to `outcome`: its case's name and run, without a path.
std::string file_name_of(const case_outcome& outcome) {
    return std::string(outcome.test->name) + "-" + std::to_string(outcome.iteration + 1);
}

} // namespace

std::string unexpected_pass_text(const expectation& expected) {
    return "the case passes now, though line " + std::to_string(expected.line) + " of " +
           one_line(expected.file) + " expects it to fail" +
           (expected.reason.empty() ? std::string() : " (" + expected.reason + ")") +
           ": remove that line";
}

void keep_whole_commands(case_outcome& outcome, const fs::path& folder) {
    case_journal& journal = outcome.journal;
    // The case's own kept sandbox first, then the folder beside the JUnit report.
    const bool shown =
        outcome.status == case_status::failed || outcome.status == case_status::error;
    fs::path place = !journal.kept_sandboxes.empty() ? journal.kept_sandboxes.front() : folder;
    for (std::size_t i = 0; i < journal.runs.size(); ++i) {
        std::string& line = journal.runs[i].command_line;
        if (line.size() <= command_limit) {
            continue;
        }
        std::string where = "--keep or --junit FILE keeps the whole of it";
        if (shown && !place.empty()) {
            const fs::path file =
                place == folder
                    ? folder / (file_name_of(outcome) + "-run-" + std::to_string(i + 1) + ".sh")
                    : place / (".hook_chain-run-" + std::to_string(i + 1) + ".sh");
            std::error_code error;
            fs::create_directories(file.parent_path(), error);
            if (const std::error_code written = write_whole_file(file, line + "\n"); !written) {
                where = "the whole of it is in " + file.string();
            } else {
                where = "the whole of it could not be written to " + file.string() + ": " +
                        written.message();
            }
        }
        line = clip(line, command_limit) + " (" + where + ")";
    }
}

namespace {

// Keeps the slowest runs of a case that failed on time or used more than half its limit.
void note_slowest_runs(case_outcome& outcome, std::chrono::milliseconds limit) {
    const bool ran_long = limit.count() > 0 && outcome.elapsed * 2 > limit;
    if (!ran_long && !failed_on_time(outcome)) {
        return;
    }
    for (const auto& run : outcome.journal.runs) {
        outcome.slowest.push_back({run.command_line, run.elapsed});
    }
    std::stable_sort(outcome.slowest.begin(), outcome.slowest.end(),
                     [](const slow_run& a, const slow_run& b) { return a.elapsed > b.elapsed; });
    if (outcome.slowest.size() > slow_runs_shown) {
        outcome.slowest.resize(slow_runs_shown);
    }
}

// A passed case keeps only what its report shows: what it said of itself, what cleaning up
// after it met, and which processes its tool runs left behind (the suite ended them; the note
// says so).
void keep_only_cleanup(case_journal& journal) {
    case_journal kept;
    kept.left_on_disk = std::move(journal.left_on_disk);
    kept.mounts_found = std::move(journal.mounts_found);
    kept.cleanup_notes = std::move(journal.cleanup_notes);
    kept.case_notes = std::move(journal.case_notes);
    kept.removed = std::move(journal.removed);
    for (std::size_t i = 0; i < journal.runs.size(); ++i) {
        if (const auto& run = journal.runs[i]; !run.leftovers.empty()) {
            kept.cleanup_notes.push_back("tool run " + std::to_string(i + 1) + " " + run.leftovers +
                                         ", which the suite ended");
        }
    }
    journal = std::move(kept);
}

} // namespace

std::vector<case_outcome> make_schedule(std::span<const test_case> cases,
                                        const runner_options& options, bool shuffle,
                                        std::uint64_t seed) {
    std::vector<case_outcome> schedule;
    for (unsigned iteration = 0; iteration < options.repeat; ++iteration) {
        for (const auto& test : cases) {
            if (selected(test.name, options)) {
                case_outcome outcome;
                outcome.test = &test;
                outcome.iteration = iteration;
                outcome.journal.keep_failing_sandboxes = options.keep;
                schedule.push_back(std::move(outcome));
            }
        }
    }
    if (shuffle) {
        std::shuffle(schedule.begin(), schedule.end(), std::mt19937_64(seed));
    }
    return schedule;
}

void run_case(case_outcome& outcome) {
    journal_scope scope(outcome.journal);
    const auto started = clock::now();
    const auto limit = run_settings().case_timeout;
    if (limit.count() > 0) {
        outcome.journal.deadline = started + limit;
    }
    const bool should_fail = outcome.test->flags.should_fail;
    try {
        outcome.test->run();
        outcome.status = should_fail ? case_status::failed : case_status::passed;
        if (should_fail) {
            outcome.message = "case passed but was expected to fail";
        }
    } catch (const check_failure& failure) {
        outcome.status = should_fail ? case_status::passed : case_status::failed;
        // Only what the report shows is kept: a message may carry a tool's whole output, and
        // a long run keeps every failed outcome.
        outcome.message = failure_text(*outcome.test, failure.message());
        outcome.where = place(failure.where());
    } catch (const run_interrupted&) {
        outcome.status = case_status::interrupted;
    } catch (const setup_error& error) {
        const std::string damage =
            tool_runs_started() > 0 ? damage_since_start(error.code()) : std::string();
        if (outcome.journal.runs.empty() && damage.empty()) {
            outcome.status = case_status::error;
            outcome.message = error.what();
        } else if (outcome.journal.runs.empty()) {
            // The machine was fit when the run started; a tool's run since changed it.
            outcome.status = should_fail ? case_status::passed : case_status::failed;
            outcome.message = clip(std::string(error.what()) + "; " + damage +
                                       ": a tool run before this case did that",
                                   message_limit);
        } else {
            // The machine set the case up once already: what stands in the way now is what the
            // tool left there.
            outcome.status = should_fail ? case_status::passed : case_status::failed;
            outcome.message =
                failure_text(*outcome.test, std::string("set-up after the tool ran failed, so the "
                                                        "tool left something in the way: ") +
                                                error.what());
        }
    } catch (const std::exception& error) {
        outcome.status = should_fail ? case_status::passed : case_status::failed;
        outcome.message = failure_text(*outcome.test, error.what());
    } catch (...) {
        outcome.status = case_status::failed;
        outcome.message = "case threw something that is not an exception";
    }
    outcome.elapsed = clock::now() - started;
    keep_whole_commands(outcome, current_suite().commands_folder);
    note_slowest_runs(outcome, limit);
    // A sandbox is kept only for a case that really failed; one that was interrupted, or that
    // failed as it was expected to (by its flags or the expectations file), leaves nothing.
    auto& kept = outcome.journal.kept_sandboxes;
    if (outcome.status != case_status::error &&
        (outcome.status != case_status::failed || outcome.expected != nullptr)) {
        for (const auto& sandbox : kept) {
            remove_sandbox(sandbox);
        }
        kept.clear();
    }
    // What the tool left in its sandbox that removal cannot take, or must not cross, is the
    // tool's doing: a case that passed its checks fails with it.
    if (outcome.status == case_status::passed) {
        if (std::string failure = sandbox_failure(outcome.journal); !failure.empty()) {
            outcome.status = case_status::failed;
            outcome.message = clip(failure, message_limit);
        }
    }
    if (outcome.status == case_status::passed && outcome.expected != nullptr) {
        outcome.message = unexpected_pass_text(*outcome.expected);
    }
}

void recheck_sandboxes(std::vector<case_outcome>& schedule) {
    for (auto& outcome : schedule) {
        case_journal& journal = outcome.journal;
        // What a leftover kept from going may go now; the case has failed with it all the same.
        std::erase_if(journal.left_on_disk, [&](const sandbox_left& left) {
            if (remove_tree(left.path).error) {
                return false;
            }
            journal.cleanup_notes.push_back("the sandbox " + left.path.string() +
                                            " was removed once every run was over");
            return true;
        });
        std::vector<fs::path> back;
        for (const auto& sandbox : journal.removed) {
            struct stat info;
            if (::lstat(sandbox.c_str(), &info) == 0) {
                back.push_back(sandbox);
            }
        }
        if (back.empty()) {
            continue;
        }
        {
            // Removed again, and what the removal meets recorded as the case's.
            journal_scope scope(journal);
            for (const auto& sandbox : back) {
                remove_sandbox(sandbox);
            }
        }
        if (outcome.status == case_status::passed) {
            outcome.status = case_status::failed;
            outcome.message = clip("the sandbox " + back.front().string() +
                                       " came back after it was removed: a process the tool "
                                       "left behind put it back before the suite ended it",
                                   message_limit);
        }
    }
}

void repeated_failures::fold(case_outcome& outcome) {
    if (repeat_ < 2 || outcome.status != case_status::failed) {
        return;
    }
    std::lock_guard lock(mutex_);
    auto [at, inserted] = groups_.try_emplace({outcome.test, outcome.message}, &outcome);
    if (inserted) {
        return;
    }
    group& same = at->second;
    if (outcome.iteration > same.kept->iteration) {
        same.later.push_back(&outcome);
        point_at_kept(outcome, same);
        return;
    }
    // Runs finish out of order; the details stay with the earliest run, and every later one
    // names it, also those that named the one kept until now.
    group moved{&outcome, std::move(same.later)};
    moved.later.push_back(at->second.kept);
    groups_.erase(at);
    group& kept =
        groups_.try_emplace({outcome.test, outcome.message}, std::move(moved)).first->second;
    for (case_outcome* later : kept.later) {
        point_at_kept(*later, kept);
    }
}

void repeated_failures::point_at_kept(case_outcome& later, const group& same) const {
    later.message = "the same failure as " + display_name(*same.kept, repeat_);
    later.journal.runs = {};
}

void run_schedule(
    std::vector<case_outcome>& schedule, unsigned threads, unsigned repeat, bool fail_fast,
    const interrupt_watch& watch, const std::function<void(const case_outcome&)>& finished,
    const std::function<void(std::size_t, const std::system_error&)>& on_fewer_threads) {
    repeated_failures repeated(repeat);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < schedule.size() && !watch.interrupted() && !stop;) {
            case_outcome& outcome = schedule[i];
            if (outcome.test->flags.ignored) {
                outcome.status = case_status::ignored;
            } else {
                run_case(outcome);
            }
            // A passed case's transcript is never shown; dropping it keeps long runs flat. What
            // cleaning up after it met is shown whatever the verdict.
            if (outcome.status == case_status::passed) {
                keep_only_cleanup(outcome.journal);
            }
            if (fail_fast && fails_the_run(outcome)) {
                stop = true;
            }
            repeated.fold(outcome);
            finished(outcome);
        }
    };
    const auto count = std::min<std::size_t>(threads, schedule.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < count; ++i) {
        try {
            workers.emplace_back(worker);
        } catch (const std::system_error& error) {
            // Under a process limit a thread may not start: the run goes on with those that
            // did, this one included, and says so.
            if (on_fewer_threads) {
                on_fewer_threads(workers.size() + 1, error);
            }
            break;
        }
    }
    if (count > 0) {
        worker();
    }
    for (auto& thread : workers) {
        thread.join();
    }
    // Cases never started because a failure came first; an interrupt leaves its own mark.
    if (stop && !watch.interrupted()) {
        for (auto& outcome : schedule) {
            if (outcome.status == case_status::interrupted) {
                outcome.status = case_status::not_run;
            }
        }
    }
}

} // namespace hook_chain
