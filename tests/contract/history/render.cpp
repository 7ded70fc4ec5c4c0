#include "render.hpp"

#include "model.hpp"
#include "steps.hpp"
#include "support/inbox.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace hook_chain::history {
namespace {

// A word for bash: quoted as the suite quotes any word, but in $'...' with every byte that is
// not plainly printable as \xHH when it has any, so that a sender with a line break stays on
// its step's one line.
std::string one_line_quoted(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f;
    });
    if (plain) {
        return shell_quote(text);
    }
    std::string out = "$'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out + "'";
}

// The home and the tool as the variables step 0 sets, so the commands run in any fresh home.
const std::filesystem::path home_variable = "$H";
const shell_spelling spelling{one_line_quoted, home_variable, "H", "V"};

std::string agent_dir(const std::string& name) {
    return "\"$H/.zop/veskery/" + name;
}

// The perch create_perch lays out.
std::string perch_step(const agent_state& a) {
    const std::string dir = agent_dir(a.name);
    return "mkdir -p " + dir + "/inbox\" && " +
           printf_command(agent_info_text(a.name, a.session, static_cast<unsigned>(::getpid()))) +
           " >" + dir + "/info.json\" && : >" + dir + "/ready\"";
}

// `a`'s info.json written in place to carry its session.
std::string info_step(const agent_state& a) {
    return printf_command(agent_info_text(a.name, a.session, static_cast<unsigned>(::getpid()))) +
           " >" + agent_dir(a.name) + "/info.json\"";
}

// The step the replay takes for `op`, with the agents named as `before` and `after` name them.
std::string step_text(const operation& op, std::size_t index, const model_state& before,
                      const model_state& after) {
    switch (op.kind) {
    case op_kind::deliver:
        return shell_command_line(
            deliver_command(home_variable, before.agents[op.agent].name, op.sender), op.body,
            spelling);
    case op_kind::drop_inbox: {
        const std::string dir = agent_dir(before.agents[op.agent].name);
        const std::string file = dir + "/inbox/" + inbox_name(op, index);
        return printf_command(inbox_file_text(op.sender, op.body)) + " >" + file + ".tmp\" && mv " +
               file + ".tmp\" " + file + "\" && : >" + dir + "/.has-messages\"";
    }
    case op_kind::check:
    case op_kind::idle: {
        const bool is_check = op.kind == op_kind::check;
        const std::string& session = before.agents[op.agent].session;
        return shell_command_line(
            hook_command(home_variable, session, is_check ? "hook-check" : "hook-idle"),
            payload_text(session, is_check ? op.event : R"("Stop")"), spelling);
    }
    case op_kind::register_agent:
        return perch_step(after.agents.back());
    case op_kind::move_session:
        return info_step(after.agents[op.agent]) + " && " + info_step(after.agents[op.other]);
    case op_kind::make_perch:
        return "mkdir -p " + agent_dir(after.agents.back().name) + "/inbox\"";
    case op_kind::new_session: {
        const agent_state& a = after.agents[op.agent];
        // Nothing on disk changes unless the info.json is emptied: the host's next hooks carry
        // the new session, which the steps after this one show.
        return (empties_info(op) ? ": >" + agent_dir(a.name) + "/info.json\"; " : std::string()) +
               "# " + a.name + "'s host now runs the session " + a.session +
               ", which no info.json carries yet";
    }
    case op_kind::write_info:
        return info_step(after.agents[op.agent]) + " && : >" +
               agent_dir(after.agents[op.agent].name) + "/ready\"";
    case op_kind::damage_neighbour: {
        const std::string dir = agent_dir("damaged-" + std::to_string(index) + "-agent");
        return "mkdir -p " + dir + "/inbox\" && " +
               (op.variant % 5 == 4
                    ? "mkdir " + dir + "/info.json\""
                    : printf_command(damaged_info(op.variant)) + " >" + dir + "/info.json\"");
    }
    case op_kind::damage_cache:
        return printf_command(damaged_cache(op, identities(before))) +
               " >\"$H/.zop/veskery/.session-cache\"";
    }
    return {};
}

} // namespace

std::string render(const history& h, const replay_result& result, const std::string& tool) {
    model_state state = initial_state();
    std::string text = "   0  H=$(mktemp -d) V=" + shell_quote(tool);
    for (const auto& agent : state.agents) {
        text += "; " + perch_step(agent);
    }
    text += "\n";
    std::size_t number = 0;
    for (std::size_t i = 0; i < h.ops.size() && i < result.acted.size(); ++i) {
        if (!result.acted[i] || !acts(state, h.ops[i])) {
            continue;
        }
        model_state after = next_state(state, h.ops[i], i);
        char label[16];
        std::snprintf(label, sizeof label, "%4zu  ", ++number);
        text += label + step_text(h.ops[i], i, state, after) + "\n";
        if (result.failure && result.failure->step == i) {
            break;
        }
        state = std::move(after);
    }
    return text;
}

} // namespace hook_chain::history
