// The judge of a replay: what the tool did in one step against what the model expects of it
// (model.hpp), told in the words a failure report gives: what the model expected and what the
// tool did. It runs nothing and reads no file: the replay hands it what it observed. Only
// std::bad_alloc is thrown.
#pragma once

#include "model.hpp"
#include "support/tool.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hook_chain::history {

struct mismatch {
    std::string expected;
    std::string got;
};

// One tool run as the replay observed it: what it printed and how it exited, and a look at
// whether the agent's .idle-ready is there, taken only when the judgement gets that far (a run
// that failed earlier is judged on that alone; its perch may be gone).
struct observed_run {
    HookResult result;
    std::function<bool()> idle_ready;
};

// The judgement of one run: none, or where it left the model; and how many messages a check
// handed over, for the model to follow (hand_over).
struct verdict {
    std::optional<mismatch> problem;
    std::size_t handed_over = 0;
};

verdict judge_run(const expectation& want, const observed_run& seen);

// After every step each agent's .has-messages says exactly whether a message waits for it;
// `raised` gives the marker of each agent of `state`, in the order of registration.
std::optional<mismatch> judge_markers(const model_state& state, const std::vector<bool>& raised);

} // namespace hook_chain::history
