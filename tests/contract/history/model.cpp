/*
 * Moves a model of agents, sessions and waiting messages forward one operation at a time. A caller
 * first asks acts, then takes expected from the state before the operation, and next_state gives
 * the state after it; the at() lookups throw for an unknown agent, so acts has to come first. A
 * check is the exception: next_state leaves the queues alone, and hand_over removes what the tool
 * really printed. Sessions come from one counter in the state, so the same operations always lead
 * to the same names.
 */
#include "model.hpp"

#include "support/host_output.hpp"

#include <algorithm>
#include <utility>

namespace hook_chain::history {
namespace {

// The counter goes up with each name and is never turned back, so a session that was dropped or
// moved is not issued again.
std::string fresh_session(model_state& state) {
    return session_name(state.sessions_issued++);
}

// One more agent, whose info.json carries its session when `registered`, else not written yet.
void add_agent(model_state& state, bool registered) {
    agent_state agent;
    // The name comes from the number of agents before the push: the third agent gets
    // agent_name(2). It equals the agent's index, so this must stay ahead of push_back.
    agent.name = agent_name(state.agents.size());
    agent.session = fresh_session(state);
    if (registered) {
        agent.registered_session = agent.session;
    }
    state.agents.push_back(std::move(agent));
}

// Mapping the text on the way in lets the judge compare it with the host's output by plain
// equality.
waiting_message as_host_reads_it(std::string_view sender, std::string_view body) {
    return {hook_chain::as_host_reads(sender), hook_chain::as_host_reads(body)};
}

} // namespace

// `i` must be below waiting(), as nothing checks it here. With 2 spool rows and 3 inbox files,
// index 3 is inbox[1].
const waiting_message& agent_state::at(std::size_t i) const {
    return i < spool.size() ? spool[i] : inbox[i - spool.size()].message;
}

model_state initial_state() {
    model_state state;
    for (std::size_t i = 0; i < initial_agents; ++i) {
        add_agent(state, true);
    }
    return state;
}

bool acts(const model_state& state, const operation& op) {
    const bool known = op.agent < state.agents.size();
    switch (op.kind) {
    // These act even when the agent's info.json is missing or carries another session, since the
    // refusal or the silence that follows is itself something to judge.
    case op_kind::deliver:
    case op_kind::drop_inbox:
    case op_kind::check:
    case op_kind::idle:
        return known;
    case op_kind::register_agent:
    case op_kind::make_perch:
        return state.agents.size() < max_agents;
    case op_kind::new_session:
        return known;
    case op_kind::write_info:
        return known && !state.agents[op.agent].found();
    case op_kind::move_session:
        return known && op.other < state.agents.size() && op.other != op.agent;
    case op_kind::damage_neighbour:
    case op_kind::damage_cache:
        return true;
    }
    return false;
}

expectation expected(const model_state& state, const operation& op) {
    expectation want;
    // An operation without a known agent keeps the defaults, under which no tool runs and nothing
    // is judged.
    if (op.agent < state.agents.size()) {
        const agent_state& agent = state.agents[op.agent];
        want.agent = agent.name;
        want.session = agent.session;
        // The two lookups can disagree. After new_session without emptying, info.json still
        // carries the old session: deliver succeeds, but a hook with the new session finds no one.
        want.found = op.kind == op_kind::deliver ? agent.takes_deliveries() : agent.found();
    }
    switch (op.kind) {
    case op_kind::deliver:
        want.tool = expectation::run::deliver;
        break;
    case op_kind::idle:
        want.tool = expectation::run::idle;
        break;
    case op_kind::check: {
        want.tool = expectation::run::check;
        want.event = op.event;
        const agent_state& agent = state.agents.at(op.agent);
        // A session no info.json carries has no messages: those waiting belong to an agent no
        // one has told the tool about yet.
        for (std::size_t i = 0; want.found && i < agent.waiting(); ++i) {
            want.waiting.push_back(agent.at(i));
        }
        // `waiting` is also empty for an unfound session, so this one test covers that case too.
        want.hands_over = hands_over(op.event) && !want.waiting.empty();
        // A handing event is a JSON string; the host names a payload without one a prompt.
        want.event_name =
            op.event.empty() ? "UserPromptSubmit" : op.event.substr(1, op.event.size() - 2);
        break;
    }
    default:
        break;
    }
    return want;
}

// `state` is a copy, so the caller can keep the earlier state beside the result. `step` serves
// only to name an inbox file.
model_state next_state(model_state state, const operation& op, std::size_t step) {
    switch (op.kind) {
    case op_kind::deliver:
        // A refused deliver leaves the state as it was. An accepted body goes through stored_body
        // first, which a file dropped into the inbox does not.
        if (agent_state& agent = state.agents.at(op.agent); agent.takes_deliveries()) {
            agent.spool.push_back(as_host_reads_it(op.sender, stored_body(op.body)));
        }
        break;
    case op_kind::drop_inbox: {
        auto& inbox = state.agents.at(op.agent).inbox;
        inbox_entry entry{op.name_time, inbox_name(op, step), as_host_reads_it(op.sender, op.body)};
        // Keeps the inbox sorted by time, then name, whatever order the files arrive in: a file
        // with time 5 dropped after one with time 9 goes ahead of it. The place is found before
        // `entry` is moved from, because the search reads its time and name.
        const auto at = std::upper_bound(
            inbox.begin(), inbox.end(), entry, [](const inbox_entry& x, const inbox_entry& y) {
                return x.time != y.time ? x.time < y.time : x.name < y.name;
            });
        inbox.insert(at, std::move(entry));
        break;
    }
    case op_kind::register_agent:
    case op_kind::make_perch:
        add_agent(state, op.kind == op_kind::register_agent);
        break;
    case op_kind::new_session: {
        agent_state& agent = state.agents.at(op.agent);
        agent.session = fresh_session(state);
        // Otherwise the old session stays registered, and deliver keeps working while hooks find
        // no one.
        if (empties_info(op)) {
            agent.registered_session.clear();
        }
        break;
    }
    case op_kind::write_info: {
        agent_state& agent = state.agents.at(op.agent);
        agent.registered_session = agent.session;
        break;
    }
    case op_kind::move_session: {
        // Both info.json files are written: each carries its agent's session from then on.
        agent_state& from = state.agents.at(op.agent);
        agent_state& to = state.agents.at(op.other);
        // `to` must take the session before `from` gets a new one. If `from` has s1, `to` has s2
        // and the next is s5, `to` ends with s1 and `from` with s5, and s2 belongs to no one. The
        // queues stay with their agents.
        to.session = from.session;
        to.registered_session = to.session;
        from.session = fresh_session(state);
        from.registered_session = from.session;
        break;
    }
    case op_kind::check:
    case op_kind::idle:
    case op_kind::damage_neighbour:
    case op_kind::damage_cache:
        break;
    }
    return state;
}

// Takes from the front in the order of at(): a count of 3 with 2 spool rows and 4 inbox files
// removes both rows and the oldest file. A count above waiting() empties both queues without
// running past their ends.
void hand_over(model_state& state, std::size_t agent, std::size_t count) {
    agent_state& a = state.agents.at(agent);
    const std::size_t from_spool = std::min(count, a.spool.size());
    a.spool.erase(a.spool.begin(), a.spool.begin() + static_cast<std::ptrdiff_t>(from_spool));
    const std::size_t from_inbox = std::min(count - from_spool, a.inbox.size());
    a.inbox.erase(a.inbox.begin(), a.inbox.begin() + static_cast<std::ptrdiff_t>(from_inbox));
}

// Gives the session the host uses, even where info.json does not carry it yet.
std::vector<agent_identity> identities(const model_state& state) {
    std::vector<agent_identity> list;
    for (const auto& a : state.agents) {
        list.emplace_back(a.name, a.session);
    }
    return list;
}

} // namespace hook_chain::history
