// A history as numbered shell commands that replay it against a tool, for a failure report.
// Only std::bad_alloc is thrown.
#pragma once

#include "history.hpp"
#include "history_replay.hpp"

#include <string>

namespace hook_chain::history {

// The history as numbered commands bash runs as they are against `tool` (only the operations
// that acted); `diverged` marks that step. Step 0 makes the home.
std::string render(const history& h, const replay_result& result, const std::string& tool);

} // namespace hook_chain::history
