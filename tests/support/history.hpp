// Random histories of deliveries, inbox files, hooks, registrations and damage: what one is and
// how one is drawn from a seed. Replaying one is history_replay.hpp, shrinking one
// history_shrink.hpp, showing one as shell commands history_render.hpp. Only std::bad_alloc is
// thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

} // namespace hook_chain::history
