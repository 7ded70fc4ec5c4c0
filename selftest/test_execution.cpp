// The schedule, in process: which runs it holds and in what order, and how a repeated failure
// is folded into the earliest run whatever order the runs finish in.
#include "support/runner/execution.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace hook_chain;

namespace {

void nothing() {}

const test_case cases[] = {{"a", nothing}, {"b", nothing}, {"c", nothing}};

std::vector<std::string> names(const std::vector<case_outcome>& schedule) {
    std::vector<std::string> result;
    for (const auto& outcome : schedule) {
        result.push_back(display_name(outcome, 2));
    }
    return result;
}

} // namespace

TEST(schedule, holds_each_selected_case_per_repeat_and_a_seed_replays_its_order) {
    runner_options options;
    options.repeat = 2;
    options.skip = {"b"};
    EXPECT_EQ(names(make_schedule(cases, options, false, 0)),
              (std::vector<std::string>{"a #1", "c #1", "a #2", "c #2"}));
    const auto first = names(make_schedule(cases, options, true, 7));
    EXPECT_EQ(names(make_schedule(cases, options, true, 7)), first);
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a #1", "a #2", "c #1", "c #2"}));
}

// Runs finish out of order: the details stay with the earliest, and every other run names it,
// also one that named an earlier kept run before the earliest finished.
TEST(repeated_failures, every_later_run_names_the_earliest_whatever_the_order) {
    const std::vector<std::vector<unsigned>> orders = {
        {0, 1, 2}, {1, 2, 0}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}};
    for (const auto& order : orders) {
        std::vector<case_outcome> runs(3);
        repeated_failures repeated(3);
        for (const unsigned i : order) {
            runs[i].test = &cases[0];
            runs[i].iteration = i;
            runs[i].status = case_status::failed;
            runs[i].message = "boom";
            runs[i].journal.runs.resize(1);
            repeated.fold(runs[i]);
        }
        EXPECT_EQ(runs[0].message, "boom");
        EXPECT_EQ(runs[0].journal.runs.size(), 1u);
        for (const unsigned i : {1u, 2u}) {
            EXPECT_EQ(runs[i].message, "the same failure as a #1") << order[0] << order[1];
            EXPECT_TRUE(runs[i].journal.runs.empty());
        }
    }
}

TEST(repeated_failures, keeps_different_failures_and_single_runs_whole) {
    std::vector<case_outcome> runs(2);
    repeated_failures repeated(2);
    for (unsigned i = 0; i < 2; ++i) {
        runs[i].test = &cases[0];
        runs[i].iteration = i;
        runs[i].status = case_status::failed;
        runs[i].message = "boom " + std::to_string(i);
        repeated.fold(runs[i]);
    }
    EXPECT_EQ(runs[1].message, "boom 1");

    case_outcome alone;
    alone.test = &cases[0];
    alone.status = case_status::failed;
    alone.message = "boom 0";
    repeated_failures once(1);
    once.fold(alone);
    once.fold(alone);
    EXPECT_EQ(alone.message, "boom 0");
}
