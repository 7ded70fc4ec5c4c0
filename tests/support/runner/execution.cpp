#include "execution.hpp"

#include "../check.hpp"
#include "../process.hpp"
#include "../sandbox.hpp"
#include "../setup_error.hpp"
#include "../text.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <source_location>
#include <thread>
#include <vector>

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
        outcome.message = clip(failure.message(), message_limit);
        outcome.where = place(failure.where());
    } catch (const run_interrupted&) {
        outcome.status = case_status::interrupted;
    } catch (const setup_error& error) {
        outcome.status = case_status::error;
        outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.status = should_fail ? case_status::passed : case_status::failed;
        outcome.message = clip(error.what(), message_limit);
    } catch (...) {
        outcome.status = case_status::failed;
        outcome.message = "case threw something that is not an exception";
    }
    outcome.elapsed = clock::now() - started;
    // A sandbox is kept only for a case that really failed; one that was interrupted, or that
    // failed as it was expected to, leaves nothing behind.
    auto& kept = outcome.journal.kept_sandboxes;
    if (outcome.status != case_status::failed && outcome.status != case_status::error) {
        for (const auto& sandbox : kept) {
            remove_sandbox(sandbox);
        }
        kept.clear();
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

void run_schedule(std::vector<case_outcome>& schedule, unsigned threads, unsigned repeat,
                  const interrupt_watch& watch,
                  const std::function<void(const case_outcome&)>& finished) {
    repeated_failures repeated(repeat);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < schedule.size() && !watch.interrupted();) {
            case_outcome& outcome = schedule[i];
            if (outcome.test->flags.ignored) {
                outcome.status = case_status::ignored;
            } else {
                run_case(outcome);
            }
            // A passed case's transcript is never shown; dropping it keeps long runs flat.
            if (outcome.status == case_status::passed) {
                outcome.journal = {};
            }
            repeated.fold(outcome);
            finished(outcome);
        }
    };
    const auto count = std::min<std::size_t>(threads, schedule.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < count; ++i) {
        workers.emplace_back(worker);
    }
    if (count > 0) {
        worker();
    }
}

} // namespace hook_chain
