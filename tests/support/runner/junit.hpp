// The JUnit XML report as a pure function of the outcomes: well-formed whatever the tool
// printed, one testcase per scheduled run. Throws nothing but std::bad_alloc.
#pragma once

#include "outcome.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// What the report says about the run as a whole.
struct junit_run {
    std::string_view suite_name;
    unsigned repeat = 1;
    std::chrono::steady_clock::duration total{};
    std::string timestamp; // when the run started, ISO 8601 in UTC
    std::string hostname;
    std::string tool;
    std::string version; // the suite's
};

std::string junit_text(const std::vector<case_outcome>& outcomes, const junit_run& run);

} // namespace hook_chain
