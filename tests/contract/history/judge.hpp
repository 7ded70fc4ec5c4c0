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
#include <utility>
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
    // What a check printed, as a host reads each <message>, whether or not it was right.
    std::vector<waiting_message> printed{};
};

verdict judge_run(const expectation& want, const observed_run& seen);

// A message a check handed over, and the step (as the rendered history numbers it) that did.
struct handed_message {
    std::size_t agent = 0;
    std::size_t step = 0;
    waiting_message message;
};

// What the replay found in one agent's perch once a history diverged.
struct agent_files {
    // The spool's rows in id order as a host reads them, and whether each is marked delivered.
    std::vector<std::pair<waiting_message, bool>> rows;
    std::string spool_problem;      // why the spool could not be read; empty when it was
    std::vector<std::string> inbox; // names of the files left in the inbox
    bool marker = false;            // .has-messages
};

// Each message that is not where `state` has it, by sender and body and in the words of loss:
// "lost" (marked delivered or removed, never printed), "repeated" (printed again by the check of
// agent `checked`, whose output was `printed`, after an earlier hand-over in `handed`), "no
// marker" (pending while .has-messages is absent). `files` gives each agent's perch in the
// order of registration. Empty when every message is where the model has it.
std::vector<std::string> message_states(const model_state& state,
                                        const std::vector<agent_files>& files,
                                        const std::vector<handed_message>& handed,
                                        std::optional<std::size_t> checked,
                                        const std::vector<waiting_message>& printed);

// After every step each agent's .has-messages says exactly whether a message waits for it;
// `raised` gives the marker of each agent of `state`, in the order of registration.
std::optional<mismatch> judge_markers(const model_state& state, const std::vector<bool>& raised);

} // namespace hook_chain::history
