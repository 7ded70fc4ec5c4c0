/*
 * Turns a replayed history into numbered bash commands that repeat it by hand. The entry point
 * walks the operations beside the replay's record of which ones acted, and hands each acting one
 * to a renderer that builds its command line. The renderer keeps its own list of agent names and
 * sessions and changes it step by step as the replay did, so operations must be rendered in order
 * and from the start. Step 0 creates the home and the initial agents, and the later commands rely
 * on the shell variables H and V it sets.
 */
#include "history_render.hpp"

#include "history_steps.hpp"
#include "sandbox.hpp"
#include "tool.hpp"

#include <cstdio>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace hook_chain::history {
namespace {

// Quoting for bash: $'...' with every byte that is not plainly printable as \xHH, so that a
// sender with a line break stays on its step's one line.
std::string ansi_quoted(std::string_view text) {
    // Bash reads at most two hex digits after \x, and two are written here each time, so a hex
    // digit that follows stays literal: a line break before "b" becomes \x0ab and reads back as
    // the break and then "b".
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

// Ends in a bare VESK_SESSION_ID= because the session name is appended directly behind it.
constexpr std::string_view hook_env =
    R"(env HOME="$H" USERPROFILE="$H" ZOP_HOME="$H/.zop" VESK_SESSION_ID=)";
// A deliver runs without VESK_SESSION_ID, as in the replay, even if the shell that runs the
// command has it set.
constexpr std::string_view deliver_env =
    R"(env -u VESK_SESSION_ID HOME="$H" USERPROFILE="$H" ZOP_HOME="$H/.zop" "$V" deliver )";

// Renders the same steps the replayer takes, tracking names and sessions the same way.
class renderer {
public:
    std::string add_agent() {
        const std::string name = agent_name(agents_.size());
        // Sessions have a counter of their own: a move uses up a session name without adding an
        // agent, so the two numbers drift apart.
        const std::string session = session_name(next_session_++);
        agents_.emplace_back(name, session);
        // Opens a double quote that each use closes after its own suffix, so that $H expands
        // inside the quotes.
        const std::string dir = "\"$H/.zop/veskery/" + name;
        return "mkdir -p " + dir + "/inbox\" && " +
               printf_command(agent_info_text(name, session, static_cast<unsigned>(::getpid()))) +
               " >" + dir + "/info.json\" && : >" + dir + "/ready\"";
    }

    // `index` is the operation's place in the history, not the printed number. Inbox files and
    // damaged perches take their names from it and so match those of the replay. Agent indexes are
    // used unchecked, so an operation that did not act must not be passed in.
    std::string step(const operation& op, std::size_t index) {
        switch (op.kind) {
        case op_kind::deliver:
            return printf_command(op.body) + " | " + std::string(deliver_env) +
                   agents_[op.agent].first + " " + ansi_quoted(op.sender);
        case op_kind::drop_inbox: {
            // As with the perch path, the opening quote is closed by the piece that follows,
            // either after .tmp or directly after the name.
            const std::string file =
                "\"$H/.zop/veskery/" + agents_[op.agent].first + "/inbox/" + inbox_name(op, index);
            return printf_command("__REPLY_TO__:" + op.sender + "\n" + op.body) + " >" + file +
                   ".tmp\" && mv " + file + ".tmp\" " + file + "\" && : >\"$H/.zop/veskery/" +
                   agents_[op.agent].first + "/.has-messages\"";
        }
        case op_kind::check:
        case op_kind::idle: {
            const bool is_check = op.kind == op_kind::check;
            const std::string& session = agents_[op.agent].second;
            return printf_command(payload_text(session, is_check ? op.event : "\"Stop\"")) + " | " +
                   std::string(hook_env) + session + " \"$V\" " +
                   (is_check ? "hook-check" : "hook-idle");
        }
        case op_kind::register_agent:
            return add_agent();
        case op_kind::move_session: {
            auto& from = agents_[op.agent];
            auto& to = agents_[op.other];
            // The session is handed over before the old owner gets a fresh one; the other way
            // round both agents would end up with the new session.
            to.second = from.second;
            from.second = session_name(next_session_++);
            std::string text;
            for (const auto* a : {&from, &to}) {
                text += (text.empty() ? "" : " && ") +
                        printf_command(agent_info_text(a->first, a->second,
                                                       static_cast<unsigned>(::getpid()))) +
                        " >\"$H/.zop/veskery/" + a->first + "/info.json\"";
            }
            return text;
        }
        case op_kind::damage_neighbour: {
            const std::string dir = "\"$H/.zop/veskery/damaged-" + std::to_string(index) + "-agent";
            return "mkdir -p " + dir + "/inbox\" && " +
                   (op.variant % 5 == 4
                        ? "mkdir " + dir + "/info.json\""
                        : printf_command(damaged_info(op.variant)) + " >" + dir + "/info.json\"");
        }
        case op_kind::damage_cache:
            // The damaged text is built from the names and sessions as they stand at this step, so
            // earlier registrations and moves must already be applied.
            return printf_command(damaged_cache(op, agents_)) +
                   " >\"$H/.zop/veskery/.session-cache\"";
        }
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> agents_; // name, session
    std::size_t next_session_ = 0;
};

} // namespace

std::string render(const history& h, const replay_result& result, const std::string& tool) {
    renderer r;
    std::string text = "   0  H=$(mktemp -d) V=" + shell_quote(tool);
    for (std::size_t i = 0; i < initial_agents; ++i) {
        text += "; " + r.add_agent();
    }
    text += "\n";
    std::size_t number = 0;
    // Skipped operations use up no number: if the first and third of three operations acted, they
    // print as 1 and 2, while the third is still rendered with index 2.
    for (std::size_t i = 0; i < h.ops.size() && i < result.acted.size(); ++i) {
        if (!result.acted[i]) {
            continue;
        }
        char label[16];
        std::snprintf(label, sizeof label, "%4zu  ", ++number);
        text += label + r.step(h.ops[i], i) + "\n";
        // The diverging step is the last one printed, since the replay stopped there.
        if (result.failure && result.failure->step == i) {
            break;
        }
    }
    return text;
}

} // namespace hook_chain::history
