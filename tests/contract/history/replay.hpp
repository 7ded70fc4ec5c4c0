// A history replayed against the tool in a fresh sandbox: each operation performed (the files a
// sender or the host writes, the tool run through the run context's launcher) beside the model
// (model.hpp), and what the tool did judged against what the model expects (judge.hpp), stopping
// at the first divergence. `perform` takes the same steps without judging them. Throws only what
// the fixtures and tool runners throw when the machine (setup_error) or the suite
// (run_interrupted) stops a replay.
#pragma once

#include "operation.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hook_chain::history {

// Where a replay left the model: the step (index into the ops) and both sides of it.
struct divergence {
    std::size_t step = 0;
    std::string expected;
    std::string got;
    // Each message the tool left elsewhere than the model has it, named with its state (lost,
    // repeated, no marker), as the sandbox was when the replay stopped.
    std::vector<std::string> messages;
};

struct replay_result {
    std::optional<divergence> failure;
    // Per operation: whether it acted (an operation naming an agent that does not exist, left
    // behind by shrinking, does nothing and is not rendered).
    std::vector<bool> acted;
};

// Runs `h` against the tool in a fresh sandbox, stopping at the first divergence.
replay_result replay(const history& h);

// The same files and tool runs as `replay`, in a fresh sandbox, with nothing judged and no
// marker looked at: what the benchmark sets the explorer's cost against. Returns the number of
// tool runs.
std::size_t perform(const history& h);

// The number of operations in `h` that acted in `result`.
std::size_t acted_count(const replay_result& result);

} // namespace hook_chain::history
