// A history replayed against the tool in a fresh sandbox, step by step beside a model of what
// every agent must see, stopping at the first divergence; or the same runs handed to a bare
// launcher, with no model, for the benchmark's floor. Throws only what the tool runners throw
// when the machine (setup_error) or the suite (run_interrupted) stops a replay.
#pragma once

#include "history.hpp"
#include "process.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::history {

// Where a replay left the model: the step (index into the ops) and both sides of it.
struct divergence {
    std::size_t step = 0;
    std::string expected;
    std::string got;
};

struct replay_result {
    std::optional<divergence> failure;
    // Per operation: whether it acted (an operation naming an agent that does not exist, left
    // behind by shrinking, does nothing and is not rendered).
    std::vector<bool> acted;
};

// Runs `h` against the tool in a fresh sandbox, stopping at the first divergence.
replay_result replay(const history& h);

// Starts one tool run and waits for it; what it printed is not looked at.
using bare_launcher = std::function<void(const child_command& command, std::string_view input)>;

// The same tool runs and file writes as `replay`, in a fresh sandbox, each run handed to
// `launch`, with no model and no checks: the floor the explorer's cost is measured against.
// Returns the number of tool runs.
std::size_t replay_bare(const history& h, const bare_launcher& launch);

// The number of operations in `h` that acted in `result`.
std::size_t acted_count(const replay_result& result);

} // namespace hook_chain::history
