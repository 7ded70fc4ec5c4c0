/*
 * Runs a history against the tool in a sandbox home while a model tracks which messages wait for
 * each agent. The replayer registers the initial agents, then applies the operations in order:
 * each one runs the tool or changes files, compares the outcome and updates the model. A mismatch
 * is thrown inside a step and caught by the loop, which adds the step's index and stops. After
 * each step that acted, the marker files of all agents are compared with the model too. With a
 * bare launcher the same commands go to it instead, and the comparisons are left out.
 */
#include "history_replay.hpp"

#include "files.hpp"
#include "history_steps.hpp"
#include "host_output.hpp"
#include "sandbox.hpp"
#include "text.hpp"
#include "tool.hpp"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain::history {
namespace {

// Both fields are converted when the message is queued, so that a check can compare them with the
// parsed output by plain equality.
struct waiting_message {
    std::string sender; // as the host reads it back
    std::string body;
};

// `time` and `name` are the sort key; `message` is what the agent should receive.
struct inbox_item {
    std::int64_t time;
    std::string name;
    waiting_message message;
};

// What one agent should see. The two queues act as one, with the spool ahead of the inbox,
// whatever order the messages arrived in.
struct agent_model {
    std::string name;
    std::string session;
    std::deque<waiting_message> spool; // pending rows in id order
    std::vector<inbox_item> inbox;     // oldest first by name time, ties by name
    bool idle = false;

    std::size_t waiting() const { return spool.size() + inbox.size(); }
    // Counts through the spool and then on into the inbox: with 2 spool rows and 3 files, index 3
    // is the second file. The caller keeps i below waiting().
    const waiting_message& at(std::size_t i) const {
        return i < spool.size() ? spool[i] : inbox[i - spool.size()].message;
    }
    // Drops the first n messages of the joint order: n = 3 with 2 spool rows removes both rows and
    // the oldest inbox file. n must not exceed waiting(), or the inbox erase would run past its
    // end.
    void hand_over(std::size_t n) {
        const std::size_t from_spool = std::min(n, spool.size());
        spool.erase(spool.begin(), spool.begin() + static_cast<std::ptrdiff_t>(from_spool));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n - from_spool));
    }
};

std::string show_message(const waiting_message& m) {
    return "from " + json_quoted(clip(m.sender, 120)) + ": " + json_quoted(clip(m.body, 160));
}

std::string show_queue(const agent_model& a) {
    std::string text;
    for (std::size_t i = 0; i < a.waiting(); ++i) {
        text += "\n      " + std::to_string(i + 1) + ". " + show_message(a.at(i));
    }
    return text;
}

// Lists what was parsed in the numbered layout of show_queue, so that the two sides of a report
// can be compared line by line.
std::string show_parsed(const host_output& out) {
    std::string text;
    for (std::size_t i = 0; i < out.messages.size(); ++i) {
        const host_message& m = out.messages[i];
        text += "\n      " + std::to_string(i + 1) + ". <" + m.element + ">";
        for (const auto& [name, value] : m.attributes) {
            text += " attribute " + name + "=" + json_quoted(clip(value, 120));
        }
        text += " text " + json_quoted(clip(m.text, 160));
        if (!m.children.empty()) {
            text += " and " + std::to_string(m.children.size()) + " child elements";
        }
    }
    return text;
}

// Replays one history against the tool, keeping the model beside the sandbox.
class replayer {
public:
    // The history and the launcher are kept by reference and pointer and must outlive the
    // replayer. The home is made in the initialiser list because add_agent writes perches into it.
    replayer(const history& h, const bare_launcher* bare)
        : history_(h), bare_(bare), home_(setup_home()) {
        for (std::size_t i = 0; i < initial_agents; ++i) {
            add_agent();
        }
    }

    std::size_t runs() const { return runs_; }

private:
    // Copies the current names and sessions in order of registration, for building a damaged cache
    // that refers to them.
    std::vector<agent_identity> identities() const {
        std::vector<agent_identity> list;
        for (const auto& a : agents_) {
            list.emplace_back(a.name, a.session);
        }
        return list;
    }

public:
    replay_result run() {
        replay_result result;
        // Operations after a divergence keep this false, so they count as not having acted.
        result.acted.assign(history_.ops.size(), false);
        for (std::size_t step = 0; step < history_.ops.size(); ++step) {
            std::optional<bool> acted;
            try {
                acted = apply(history_.ops[step], step);
            } catch (const diverged& d) {
                // The step threw before it could report that it acted; without this mark the
                // diverging step would be missing from the rendered commands.
                result.acted[step] = true;
                result.failure = divergence{step, d.expected, d.got};
                return result;
            }
            result.acted[step] = *acted;
            // A bare run leaves the spools of the model empty and its inboxes undrained, so the
            // markers have nothing to be compared with.
            if (*acted && bare_ == nullptr) {
                if (auto problem = marker_problem()) {
                    result.failure = divergence{step, problem->expected, problem->got};
                    return result;
                }
            }
        }
        return result;
    }

private:
    // Carries the two sides of a mismatch without the step, which the methods do not need to know;
    // run() adds it.
    struct diverged {
        std::string expected;
        std::string got;
    };

    fs::path perch(const agent_model& a) const {
        return home_.path() / ".zop" / "veskery" / a.name;
    }

    void add_agent() {
        agent_model a;
        a.name = agent_name(agents_.size());
        // Taken from a counter and not from the agent's index, because moves use up session names
        // as well.
        a.session = session_name(next_session_++);
        create_perch(home_.path(), a.name, a.session);
        agents_.push_back(std::move(a));
    }

    // After every step, each agent's `.has-messages` says exactly whether a message waits.
    std::optional<diverged> marker_problem() const {
        // Looks at all agents and not just the one the step named, so a step that disturbs another
        // agent's marker shows up at once. The first mismatch is returned.
        for (const auto& a : agents_) {
            const bool raised = path_exists(perch(a) / ".has-messages");
            if (raised != (a.waiting() > 0)) {
                return diverged{a.name + "'s .has-messages " +
                                    (a.waiting() > 0 ? "raised: " + std::to_string(a.waiting()) +
                                                           " messages wait" + show_queue(a)
                                                     : "absent: no message waits"),
                                a.name + "'s .has-messages is " + (raised ? "raised" : "absent")};
            }
        }
        return std::nullopt;
    }

    static void expect_exit_zero(const HookResult& r, const std::string& what) {
        if (r.exit_code != 0) {
            throw diverged{what + " exits 0", "exit " + std::to_string(r.exit_code) + ", stderr: " +
                                                  json_quoted(clip(r.stderr_text, 400))};
        }
    }

    // Applies one operation; false when it names an agent that does not exist.
    bool apply(const operation& op, std::size_t step) {
        // Tested before each method that indexes agents_, so those methods can use op.agent
        // without a check of their own.
        const bool known = op.agent < agents_.size();
        switch (op.kind) {
        case op_kind::deliver:
            return known && deliver(op);
        case op_kind::drop_inbox:
            return known && drop(op, step);
        case op_kind::check:
            return known && check(op);
        case op_kind::idle:
            return known && idle(op);
        case op_kind::register_agent:
            // At the limit the operation counts as not having acted, so the renderer does not add
            // an agent either and the indexes stay in step.
            if (agents_.size() >= max_agents) {
                return false;
            }
            add_agent();
            return true;
        case op_kind::move_session:
            // A move onto itself is left out: both references would name the same agent, which
            // would merely get a new session.
            return known && op.other < agents_.size() && op.other != op.agent && move(op);
        case op_kind::damage_neighbour:
            damage_neighbour(op, step);
            return true;
        case op_kind::damage_cache:
            // The model stays as it is: a damaged cache must not change what the agents are
            // expected to receive.
            write_file(home_.path() / ".zop" / "veskery" / ".session-cache",
                       damaged_cache(op, identities()));
            return true;
        }
        return false;
    }

    bool deliver(const operation& op) {
        agent_model& a = agents_[op.agent];
        child_command command = tool_command(home_.path());
        // The variable is removed so that a session set in the surrounding environment does not
        // reach the tool.
        command.unset_env("VESK_SESSION_ID").arg("deliver").arg(a.name).arg(op.sender);
        if (bare(command, op.body)) {
            return true;
        }
        const HookResult r = run_tool(command, op.body, {"deliver failed", "deliver failed"});
        expect_exit_zero(r, "deliver to " + a.name);
        // Queued after the exit code is checked. The body goes through stored_body first and then
        // through the host's reading, the sender through the latter alone.
        a.spool.push_back({hook_chain::as_host_reads(op.sender),
                           hook_chain::as_host_reads(stored_body(op.body))});
        return true;
    }

    bool drop(const operation& op, std::size_t step) {
        agent_model& a = agents_[op.agent];
        const std::string name = inbox_name(op, step);
        const fs::path inbox = perch(a) / "inbox";
        // Written under a temporary name and renamed, so that the file appears under its final
        // name with its content complete.
        write_file(inbox / (name + ".tmp"), "__REPLY_TO__:" + op.sender + "\n" + op.body);
        std::error_code error;
        fs::rename(inbox / (name + ".tmp"), inbox / name, error);
        if (error) {
            // A failed rename is no divergence: this exception is not caught by run() and ends the
            // replay.
            throw std::system_error(error, "cannot rename " + (inbox / name).string());
        }
        // No tool run is involved in this step, so the marker is raised here; otherwise the
        // comparison after the step would find it absent while a message waits.
        write_file(perch(a) / ".has-messages", "");
        inbox_item item{op.name_time,
                        name,
                        {hook_chain::as_host_reads(op.sender), hook_chain::as_host_reads(op.body)}};
        // Keeps the inbox sorted whatever order the files arrive in: a file with time 20 goes
        // between 10 and 30, and equal times are ordered by comparing the names as strings.
        const auto at = std::upper_bound(
            a.inbox.begin(), a.inbox.end(), item, [](const inbox_item& x, const inbox_item& y) {
                return x.time != y.time ? x.time < y.time : x.name < y.name;
            });
        a.inbox.insert(at, std::move(item));
        return true;
    }

    bool check(const operation& op) {
        agent_model& a = agents_[op.agent];
        // In a bare run the method ends here, before the model or the output is touched.
        if (bare(hook_command(a.session, "hook-check"), payload_text(a.session, op.event))) {
            return true;
        }
        const HookResult r =
            run_hook(home_.path(), a.session, "hook-check", payload_text(a.session, op.event));
        const std::string what = "hook-check for " + a.name;
        expect_exit_zero(r, what);
        a.idle = false;
        if (path_exists(perch(a) / ".idle-ready")) {
            throw diverged{what + " removes .idle-ready (the agent is busy)",
                           ".idle-ready is still there"};
        }
        // The raw output goes into the reports below, since the parsed view may hide what went
        // wrong.
        const std::string raw = "\n    stdout: " + json_quoted(clip(r.stdout_text, 600));
        host_output out;
        try {
            // Output that cannot be parsed is a divergence of this step, so the parser's exception
            // is turned into one.
            out = parse_host_output(r.stdout_text);
        } catch (const host_output_error& error) {
            throw diverged{what + " prints output a host can read",
                           std::string("the host cannot read it: ") + error.what() + raw};
        }
        // Two cases call for silence: an event that hands nothing over, and an empty queue. In the
        // first the messages stay in the model and are due at a later check.
        if (!hands_over(op.event) || a.waiting() == 0) {
            if (!out.blank) {
                throw diverged{what +
                                   (a.waiting() == 0 ? " with nothing waiting"
                                                     : " on the event " + op.event +
                                                           ", which hands nothing over") +
                                   " prints nothing",
                               "it printed " + std::to_string(out.messages.size()) +
                                   " messages:" + show_parsed(out) + raw};
            }
            return true;
        }
        // op.event is JSON text, so the quotes at both ends are cut off: the six characters "Stop"
        // with quotes become the four of the name. Without an event the answer must name
        // UserPromptSubmit.
        const std::string expected_event =
            op.event.empty() ? "UserPromptSubmit" : op.event.substr(1, op.event.size() - 2);
        // Built before hand_over, while the queue still holds the messages it lists.
        const std::string expectation =
            what + " on " + (op.event.empty() ? "a payload without an event" : op.event) +
            " hands over these messages in this order (a prefix of at least one while "
            ".has-messages stays raised), each as <message from=SENDER>BODY</message> in "
            "vesk_messages, hookEventName " +
            json_quoted(expected_event) + ":" + show_queue(a);
        const std::string seen =
            "event " + json_quoted(out.event) + ", root <" + out.root + ">, " +
            std::to_string(out.messages.size()) + " message elements:" + show_parsed(out) +
            (out.stray.empty()
                 ? ""
                 : "\n    text outside any message: " + json_quoted(clip(out.stray, 200))) +
            raw;
        // One message up to all waiting ones are accepted. The upper bound also keeps the index
        // passed to a.at() below in range.
        bool same = !out.blank && out.event == expected_event && out.root == "vesk_messages" &&
                    out.stray.empty() && !out.messages.empty() &&
                    out.messages.size() <= a.waiting();
        for (std::size_t i = 0; same && i < out.messages.size(); ++i) {
            const host_message& m = out.messages[i];
            const waiting_message& w = a.at(i);
            // The sender must be the single attribute, and the text must match in full; a nested
            // element fails the message even if its text fits.
            same = m.element == "message" && m.attributes.size() == 1 &&
                   m.attributes[0].first == "from" && m.attributes[0].second == w.sender &&
                   m.text == w.body && m.children.empty();
        }
        if (!same) {
            throw diverged{expectation, out.blank ? "it printed nothing" + raw : seen};
        }
        // Removes as many messages as were printed. If 3 of 5 came out, 2 stay queued, and the
        // comparison after this step expects .has-messages to be still there.
        a.hand_over(out.messages.size());
        return true;
    }

    bool idle(const operation& op) {
        agent_model& a = agents_[op.agent];
        // The payload names Stop whatever op.event holds.
        if (bare(hook_command(a.session, "hook-idle"), payload_text(a.session, "\"Stop\""))) {
            return true;
        }
        const HookResult r =
            run_hook(home_.path(), a.session, "hook-idle", payload_text(a.session, "\"Stop\""));
        const std::string what = "hook-idle for " + a.name;
        expect_exit_zero(r, what);
        // Waiting messages are no reason to print here, and the queue is left untouched; they are
        // due at a later check.
        if (!is_blank(r.stdout_text)) {
            throw diverged{what + " prints nothing",
                           "it printed " + json_quoted(clip(r.stdout_text, 600))};
        }
        a.idle = true;
        if (!path_exists(perch(a) / ".idle-ready")) {
            throw diverged{what + " creates .idle-ready", ".idle-ready is absent"};
        }
        return true;
    }

    bool move(const operation& op) {
        agent_model& from = agents_[op.agent];
        agent_model& to = agents_[op.other];
        // Order matters: `to` must take the session before `from` gets a new one. The queues do
        // not move, as messages belong to the agent and not to its session.
        to.session = from.session;
        from.session = session_name(next_session_++);
        // With `from` written first, the two info.json files do not name the same session at any
        // point between the writes.
        for (const agent_model* a : {&from, &to}) {
            write_file(perch(*a) / "info.json",
                       agent_info_text(a->name, a->session, static_cast<unsigned>(::getpid())));
        }
        return true;
    }

    void damage_neighbour(const operation& op, std::size_t step) {
        // The step number makes each folder's name unique, so damaged perches add up over a
        // history. They are not entered in agents_, and the model expects nothing of them.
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

    // The command run_hook builds, for the bare launcher.
    child_command hook_command(const std::string& session, const char* word) const {
        child_command command = tool_command(home_.path());
        command.arg(word).set_env("VESK_SESSION_ID", session);
        return command;
    }

    // True when the run went to the bare launcher, which takes the place of every check.
    bool bare(const child_command& command, std::string_view input) {
        // Counts in both modes, so each step that runs the tool has to call this exactly once.
        ++runs_;
        if (bare_ == nullptr) {
            return false;
        }
        (*bare_)(command, input);
        return true;
    }

    const history& history_;
    // Null for a full replay with model and checks.
    const bare_launcher* bare_;
    std::size_t runs_ = 0;
    SandboxHome home_;
    // Operations refer to agents by index. Entries are added at the end and not removed, so an
    // index keeps its meaning through the whole history.
    std::vector<agent_model> agents_;
    std::size_t next_session_ = 0;
};

} // namespace

replay_result replay(const history& h) {
    return replayer(h, nullptr).run();
}

// The result of run() is dropped: without comparisons there is no divergence to report, and the
// count of runs is what the caller needs.
std::size_t replay_bare(const history& h, const bare_launcher& launch) {
    replayer r(h, &launch);
    r.run();
    return r.runs();
}

std::size_t acted_count(const replay_result& result) {
    return static_cast<std::size_t>(std::count(result.acted.begin(), result.acted.end(), true));
}

} // namespace hook_chain::history
