// How a case ended, as the report and the JUnit file show it, and the text of a failure: the
// message, where the check failed, and the transcript of the case's tool runs. Nothing here
// throws but std::bad_alloc.
#pragma once

#include "../journal.hpp"
#include "registry.hpp"

#include <chrono>
#include <string>

namespace hook_chain {

// A machine failure (setup_error) is an error, not a failed case: the tool never got its turn.
enum class case_status { passed, failed, error, ignored, interrupted };

struct case_outcome {
    const test_case* test = nullptr;
    unsigned iteration = 0;
    case_status status = case_status::interrupted;
    std::string message;
    std::string where;
    case_journal journal;
    std::chrono::steady_clock::duration elapsed{};
};

// The report shows this much of a failure message, and the outcome keeps no more.
inline constexpr std::size_t message_limit = 8192;

// The case's name, with the run's number when each case runs more than once.
std::string display_name(const case_outcome& outcome, unsigned repeat);

// The message, the place and the transcript of each tool run, as lines of text.
std::string failure_details(const case_outcome& outcome);

} // namespace hook_chain
