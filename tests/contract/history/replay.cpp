#include "replay.hpp"

#include "judge.hpp"
#include "model.hpp"
#include "steps.hpp"
#include "support/files.hpp"
#include "support/host_output.hpp"
#include "support/inbox.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain::history {
namespace {

// The sandbox of one replay: performs each operation as the host, a sender or a damaged
// registry would, and reports what a tool run did.
class history_sandbox {
public:
    explicit history_sandbox(const model_state& start) : home_(setup_home()) {
        for (const auto& agent : start.agents) {
            create_perch(home_.path(), agent.name, agent.session);
        }
    }

    // Performs `op` as step `step`: `before` names the agents as they were, `after` as the
    // operation leaves them (a new agent, moved sessions). A tool run is returned for judging.
    std::optional<observed_run> perform(const operation& op, std::size_t step,
                                        const model_state& before, const model_state& after) {
        switch (op.kind) {
        case op_kind::deliver:
            ++runs_;
            return observed_run{
                run_deliver(home_.path(), before.agents[op.agent].name, op.sender, op.body), {}};
        case op_kind::drop_inbox:
            drop_inbox_file(perch(before.agents[op.agent]), inbox_name(op, step), op.sender,
                            op.body);
            return std::nullopt;
        case op_kind::check:
            return hook(before.agents[op.agent], "hook-check", op.event);
        case op_kind::idle:
            return hook(before.agents[op.agent], "hook-idle", R"("Stop")");
        case op_kind::register_agent:
            create_perch(home_.path(), after.agents.back().name, after.agents.back().session);
            return std::nullopt;
        case op_kind::make_perch:
            fs::create_directories(perch(after.agents.back()) / "inbox");
            return std::nullopt;
        case op_kind::new_session:
            if (empties_info(op)) {
                write_file(perch(after.agents[op.agent]) / "info.json", "");
            }
            return std::nullopt;
        case op_kind::write_info:
            register_in_place(after.agents[op.agent]);
            return std::nullopt;
        case op_kind::move_session:
            for (const unsigned index : {op.agent, op.other}) {
                write_info(after.agents[index]);
            }
            return std::nullopt;
        case op_kind::damage_neighbour:
            damage_neighbour(op, step);
            return std::nullopt;
        case op_kind::damage_cache:
            write_file(home_.path() / ".zop" / "veskery" / ".session-cache",
                       damaged_cache(op, identities(before)));
            return std::nullopt;
        }
        return std::nullopt;
    }

    // Whether each agent's .has-messages is raised, in the order of registration.
    std::vector<bool> markers(const model_state& state) const {
        std::vector<bool> raised;
        for (const auto& agent : state.agents) {
            raised.push_back(path_exists(perch(agent) / ".has-messages"));
        }
        return raised;
    }

    std::size_t runs() const { return runs_; }

    // What each agent's perch holds: spool rows, inbox files and the marker. A spool that cannot
    // be read is said so; nothing is created where nothing is.
    std::vector<agent_files> files(const model_state& state) const {
        std::vector<agent_files> all;
        for (const auto& agent : state.agents) {
            agent_files f;
            const fs::path dir = perch(agent);
            f.marker = path_exists(dir / ".has-messages");
            if (path_exists(dir / "spool.db")) {
                try {
                    const spool_connection db = open_spool(dir / "spool.db");
                    for (const spool_row& row : read_spool_rows(db.get())) {
                        f.rows.emplace_back(
                            waiting_message{as_host_reads(row.from_id), as_host_reads(row.body)},
                            row.delivered != 0);
                    }
                } catch (const std::exception& error) {
                    f.spool_problem = error.what();
                }
            }
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(dir / "inbox", ignored)) {
                f.inbox.push_back(entry.path().filename().string());
            }
            all.push_back(std::move(f));
        }
        return all;
    }

private:
    fs::path perch(const agent_state& a) const {
        return home_.path() / ".zop" / "veskery" / a.name;
    }

    // The agent's info.json rewritten in place to carry its session.
    void write_info(const agent_state& a) {
        write_file(perch(a) / "info.json",
                   agent_info_text(a.name, a.session, static_cast<unsigned>(::getpid())));
    }

    // A registration that completes: info.json, then the marker create_perch leaves.
    void register_in_place(const agent_state& a) {
        write_info(a);
        write_file(perch(a) / "ready", "");
    }

    observed_run hook(const agent_state& a, const char* word, std::string_view event) {
        ++runs_;
        const fs::path marker = perch(a) / ".idle-ready";
        return {run_hook(home_.path(), a.session, word, payload_text(a.session, event)),
                [marker] { return path_exists(marker); }};
    }

    void damage_neighbour(const operation& op, std::size_t step) {
        const fs::path dir =
            home_.path() / ".zop" / "veskery" / ("damaged-" + std::to_string(step) + "-agent");
        fs::create_directories(dir / "inbox");
        if (op.variant % 5 == 4) {
            // info.json that is a folder
            fs::create_directories(dir / "info.json");
        } else {
            write_file(dir / "info.json", damaged_info(op.variant));
        }
    }

    SandboxHome home_;
    std::size_t runs_ = 0;
};

// Replays `h`, judging each step when `judging`; `runs` counts the tool runs.
replay_result run(const history& h, bool judging, std::size_t& runs) {
    replay_result result;
    result.acted.assign(h.ops.size(), false);
    model_state state = initial_state();
    history_sandbox sandbox(state);
    std::vector<handed_message> handed;
    std::size_t shown = 0; // the step's number in the rendered history
    for (std::size_t step = 0; step < h.ops.size(); ++step) {
        const operation& op = h.ops[step];
        if (!acts(state, op)) {
            continue;
        }
        result.acted[step] = true;
        ++shown;
        model_state after = next_state(state, op, step);
        const auto seen = sandbox.perform(op, step, state, after);
        runs = sandbox.runs();
        if (!judging) {
            state = std::move(after);
            continue;
        }
        if (seen) {
            const verdict v = judge_run(expected(state, op), *seen);
            if (v.problem) {
                // A failed deliver stored nothing the sender was not told of: the model before
                // it is what the messages are held to.
                const bool check = op.kind == op_kind::check;
                const model_state& held_to = check ? after : state;
                result.failure = divergence{
                    step, v.problem->expected, v.problem->got,
                    message_states(held_to, sandbox.files(held_to), handed,
                                   check ? std::optional<std::size_t>(op.agent) : std::nullopt,
                                   v.printed)};
                return result;
            }
            for (std::size_t i = 0; i < v.handed_over && i < v.printed.size(); ++i) {
                handed.push_back({op.agent, shown, v.printed[i]});
            }
            hand_over(after, op.agent, v.handed_over);
        }
        if (auto problem = judge_markers(after, sandbox.markers(after))) {
            result.failure =
                divergence{step, problem->expected, problem->got,
                           message_states(after, sandbox.files(after), handed, std::nullopt, {})};
            return result;
        }
        state = std::move(after);
    }
    return result;
}

} // namespace

replay_result replay(const history& h) {
    std::size_t runs = 0;
    return run(h, true, runs);
}

std::size_t perform(const history& h) {
    std::size_t runs = 0;
    run(h, false, runs);
    return runs;
}

std::size_t acted_count(const replay_result& result) {
    return static_cast<std::size_t>(std::count(result.acted.begin(), result.acted.end(), true));
}

} // namespace hook_chain::history
