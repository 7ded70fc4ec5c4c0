// The JUnit XML report as a pure function of the outcomes: well-formed whatever the tool
// printed, one testcase per scheduled run. Throws nothing but std::bad_alloc.
#pragma once

#include "outcome.hpp"

#include <chrono>
#include <string_view>
#include <vector>

namespace hook_chain {

struct junit_run {
    std::string_view suite_name;
    unsigned repeat = 1;
    std::chrono::steady_clock::duration total{};
};

std::string junit_text(const std::vector<case_outcome>& outcomes, const junit_run& run);

} // namespace hook_chain
