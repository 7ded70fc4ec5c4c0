// The suite runner: selects cases from the command line, runs them on worker threads, turns an
// aborted case into a reported failure with the transcript of its tool runs (a setup_error into
// an error), and exits with the suite's status. Handles SIGINT, SIGTERM and SIGHUP itself. The
// one include a suite's main needs; the parts live in runner/.
#pragma once

#include "runner/registry.hpp"

#include <span>
#include <string_view>

namespace hook_chain {

inline constexpr int exit_passed = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
inline constexpr int exit_unwritten = 3; // the report (stdout or JUnit file) could not be written
// The machine could not set a case up (ERROR) and no case failed: no verdict on the tool.
inline constexpr int exit_machine = 4;
inline constexpr int exit_interrupted = 130;

// `name` is the executable's, as its messages, help and JUnit report show it; `description`
// says in one line what the suite checks, for its help.
int run_suite(std::span<const test_case> cases, int argc, char** argv,
              const char* name = "hook_chain",
              std::string_view description = "end-to-end conformance suite for the vesk tool.");

} // namespace hook_chain
