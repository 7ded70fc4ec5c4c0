// A suite of five cases that run no tool, one for each way the registry's flags can meet a
// case's result, so that the runner's handling of the flags is seen from outside.
#include "support/check.hpp"
#include "support/runner.hpp"

#include <array>

namespace {

using hook_chain::case_flags;
using hook_chain::test_case;

void passes() {}

void fails() {
    hook_chain::check(false, "this case fails");
}

// Run only when the runner ignores the flag: a failure with a message that says so.
void never_runs() {
    hook_chain::check(false, "an ignored case was run");
}

constexpr std::array cases{
    test_case{"fails", fails},
    test_case{"ignored", never_runs, case_flags{.ignored = true}},
    test_case{"passes", passes},
    test_case{"should_fail_fails", fails, case_flags{.should_fail = true}},
    test_case{"should_fail_passes", passes, case_flags{.should_fail = true}},
};

} // namespace

int main(int argc, char** argv) {
    return hook_chain::run_suite(cases, argc, argv);
}
