// A history as numbered shell commands that replay it against a tool, for a failure report: the
// same steps the replay takes, its tool runs built by the same builders as every case's. Only
// std::bad_alloc is thrown.
#pragma once

#include "operation.hpp"
#include "replay.hpp"

#include <string>

namespace hook_chain::history {

// The history as numbered commands bash runs as they are against `tool` (only the operations
// that acted); `diverged` marks that step. Step 0 makes the home.
std::string render(const history& h, const replay_result& result, const std::string& tool);

} // namespace hook_chain::history
