// The suite runner: selects cases from the command line, runs them on worker threads, turns an
// aborted case into a reported failure with the transcript of its tool runs (a setup_error into
// an error), and exits with the suite's status. Handles SIGINT, SIGTERM and SIGHUP itself.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace hook_chain {

enum class case_kind { integration };

struct case_flags {
    bool ignored = false;
    bool should_fail = false;
    case_kind kind = case_kind::integration;
};

// A named case: a function that returns when the case passes and throws when it fails.
// `promise` is the stable name, in CONTRACT.md, of the promise the case proves.
struct test_case {
    std::string_view name;
    void (*run)();
    case_flags flags{};
    std::string_view promise{};
};

// A registry lists its cases sorted by name: the order of the listing and of a run on one
// thread. Meant for a static_assert beside each registry.
constexpr bool sorted_by_name(std::span<const test_case> cases) {
    return std::is_sorted(cases.begin(), cases.end(),
                          [](const test_case& a, const test_case& b) { return a.name < b.name; });
}

inline constexpr int exit_passed = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_unwritten = 3; // the report (stdout or JUnit file) could not be written
inline constexpr int exit_interrupted = 130;

// `name` is the executable's, as its messages, help and JUnit report show it.
int run_suite(std::span<const test_case> cases, int argc, char** argv,
              const char* name = "hook_chain");

} // namespace hook_chain
