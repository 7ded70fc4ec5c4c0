/*
 * Counts what a replay covered by walking the model through the same operations again. For each
 * operation that acted, the expectation is taken from the state before it, then the state
 * advances. Tallies of single histories add up with `+=`, and `describe` turns a tally into one
 * line of text.
 */
#include "tally.hpp"

#include "model.hpp"

namespace hook_chain::history {

tally& tally::operator+=(const tally& other) {
    histories += other.histories;
    steps += other.steps;
    tool_runs += other.tool_runs;
    agents += other.agents;
    added += other.added;
    late += other.late;
    unfound += other.unfound;
    return *this;
}

tally tally_of(const history& h, const std::vector<bool>& acted) {
    tally t;
    t.histories = 1;
    model_state state = initial_state();
    for (std::size_t step = 0; step < h.ops.size() && step < acted.size(); ++step) {
        const operation& op = h.ops[step];
        // The replay's own verdict: the model alone cannot know where a replay stopped.
        if (!acted[step] || !acts(state, op)) {
            continue;
        }
        // Both the replay's mark and the model must agree, so operations after a divergence, which
        // stay unmarked, are not counted.
        ++t.steps;
        const expectation want = expected(state, op);
        if (want.tool != expectation::run::none) {
            ++t.tool_runs;
        }
        // Only hook runs can count here: a delivery names its agent directly and looks up no
        // session.
        if (want.tool != expectation::run::deliver && want.tool != expectation::run::none &&
            !want.found) {
            ++t.unfound;
        }
        switch (op.kind) {
        case op_kind::register_agent:
        case op_kind::make_perch:
            ++t.added;
            break;
        case op_kind::write_info:
            ++t.late;
            break;
        default:
            break;
        }
        // `step` is the index in the whole history, skipped operations included, as in the replay,
        // so both walks derive the same state.
        state = next_state(std::move(state), op, step);
    }
    // Taken from the final state, so it includes the agents the history started with as well as
    // those in `added`.
    t.agents = state.agents.size();
    return t;
}

std::string describe(const tally& t) {
    // Zero takes the plural: "0 steps", "1 step", "2 steps".
    const auto count = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return count(t.histories, "history", "histories") + ", " + count(t.steps, "step", "steps") +
           ", " + count(t.tool_runs, "tool run", "tool runs") + ", " +
           count(t.agents, "agent", "agents") + " (" + std::to_string(t.added) +
           " registered mid-history), " + count(t.late, "registration", "registrations") +
           " after the host's hooks ran (" + count(t.unfound, "hook", "hooks") +
           " for a session no info.json carried yet)";
}

} // namespace hook_chain::history
