// Random histories of deliveries, inbox files, hooks, registrations and damage, replayed against
// the tool in a fresh sandbox and checked step by step against a model of what every agent must
// see; a failing history is shrunk and rendered as shell commands. Owns the generator, the
// model, the shrinker and the rendering; a replay throws only what the tool runners throw when
// the machine (setup_error) or the suite (run_interrupted) stops it.
#pragma once

#include "process.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::history {

enum class op_kind : std::uint8_t {
    deliver,          // `vesk deliver` to agent `agent`
    drop_inbox,       // a message file written into agent `agent`'s inbox, then renamed
    check,            // hook-check for agent `agent`'s session with `event`
    idle,             // hook-idle for agent `agent`'s session
    register_agent,   // one more agent with a session of its own
    move_session,     // agent `agent`'s session moves to agent `other`
    damage_neighbour, // a perch beside the agents with a broken info.json (kind `variant`)
    damage_cache,     // the session cache overwritten (kind `variant`)
};

struct operation {
    op_kind kind = op_kind::check;
    unsigned agent = 0; // index of the agent in the order of registration
    unsigned other = 0;
    unsigned variant = 0;
    std::string sender;
    std::string body;           // as written to stdin or into the file
    std::string event;          // JSON text of hook_event_name; empty: member missing
    std::int64_t name_time = 0; // drop_inbox: the nanoseconds in the file's name
    friend bool operator==(const operation&, const operation&) = default;
};

struct history {
    std::vector<operation> ops;
    friend bool operator==(const history&, const history&) = default;
};

// A history of `length` operations drawn from `seed` alone: the same seed, the same history.
history generate(std::uint64_t seed, std::size_t length);

// How many histories of how many operations a run replays unless told otherwise: small enough
// for every run against a quick tool; --histories and --history-length explore longer.
inline constexpr unsigned default_histories = 12;
inline constexpr std::size_t default_length = 24;

// The seed of history `index` of a run: spreads the run's seed over its histories, so that
// neighbouring seeds share nothing.
std::uint64_t history_seed(std::uint64_t run_seed, std::uint64_t index);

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

// The shortest history found that still fails as `fails` says, by removing operations and
// simplifying texts, with at most `budget` calls of `fails` and none started after `stop`.
history
shrink(history h, const std::function<bool(const history&)>& fails, std::size_t budget,
       std::chrono::steady_clock::time_point stop = std::chrono::steady_clock::time_point::max());

// The history as numbered commands bash runs as they are against `tool` (only the operations
// that acted); `diverged` marks that step. Step 0 makes the home.
std::string render(const history& h, const replay_result& result, const std::string& tool);

// The number of operations in `h` that acted in `result`.
std::size_t acted_count(const replay_result& result);

} // namespace hook_chain::history
