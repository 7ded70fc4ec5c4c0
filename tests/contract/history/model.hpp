// The model of what every agent must see, as a pure state machine: from a state and an operation,
// whether the operation acts, what the host must see when it runs, and the next state. It touches
// no file and starts no process: the replay (replay.hpp) performs each operation, and the judge
// (judge.hpp) compares what the tool did with what the model expects. Only std::bad_alloc is
// thrown.
#pragma once

#include "operation.hpp"
#include "steps.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace hook_chain::history {

// A message as the host reads it back (characters XML cannot carry mapped).
struct waiting_message {
    std::string sender;
    std::string body;
    friend bool operator==(const waiting_message&, const waiting_message&) = default;
};

struct inbox_entry {
    std::int64_t time; // the nanoseconds in the file's name
    std::string name;
    waiting_message message;
};

struct agent_state {
    std::string name;
    // The session the agent's host fires hooks with, and the one its info.json carries (empty:
    // no info.json a tool can read). They differ while a registration is under way; no other
    // agent ever carries the host's session (sessions are never issued twice), so the agent is
    // found exactly when the two are the same.
    std::string session;
    std::string registered_session;
    std::deque<waiting_message> spool; // pending rows in id order
    std::vector<inbox_entry> inbox;    // oldest first by the time in the name, ties by name

    // Messages waiting, and the i-th of them in the order a check hands them over: the spool
    // first, then the inbox.
    std::size_t waiting() const { return spool.size() + inbox.size(); }
    const waiting_message& at(std::size_t i) const;
    // Whether a hook with the host's session finds this agent.
    bool found() const { return registered_session == session; }
    // Whether deliver takes messages for it: its perch holds an info.json a lookup can read.
    bool takes_deliveries() const { return !registered_session.empty(); }
};

struct model_state {
    std::vector<agent_state> agents; // in the order of registration
    std::size_t sessions_issued = 0; // sessions named so far; the next is numbered this
};

// The state every replay starts from: initial_agents agents, each with a session of its own.
model_state initial_state();

// Whether `op` acts in `state`. One naming an agent that does not exist (shrinking leaves such
// behind), a registration past max_agents, a move to the same agent and an info.json written
// for an agent already found do nothing.
bool acts(const model_state& state, const operation& op);

// What the host must see when `op` acts in `state`.
struct expectation {
    enum class run : std::uint8_t { none, deliver, check, idle };
    run tool = run::none;
    std::string agent; // the name of the agent the run is for
    // A hook: the host's session, and whether an info.json carries it (else the hook finds no
    // one: it prints and consumes nothing, and marks no one). A deliver: whether the agent's
    // info.json can be read (else deliver refuses, and stores and raises nothing).
    std::string session;
    bool found = true;
    // A check's event as the operation gives it: the JSON text of hook_event_name, empty when
    // the payload names none.
    std::string event;
    // A check: the messages waiting, oldest first. It hands over a non-empty prefix of them under
    // `event_name` (a tool may page) when `hands_over`, else it prints nothing.
    std::vector<waiting_message> waiting;
    bool hands_over = false;
    std::string event_name;
};
expectation expected(const model_state& state, const operation& op);

// The state after `op` acted in `state` as step `step`. What a check hands over depends on what
// the tool printed (a tool may page): hand_over applies it.
model_state next_state(model_state state, const operation& op, std::size_t step);

// The state after a check handed agent `agent` its first `count` waiting messages.
void hand_over(model_state& state, std::size_t agent, std::size_t count);

// The agents' names and sessions, as the cache damage of a step names them.
std::vector<agent_identity> identities(const model_state& state);

} // namespace hook_chain::history
