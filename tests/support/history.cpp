/*
 * Draws a sequence of operations from a seed, replays it against the tool in a sandbox home beside
 * an in-memory model, and reports the first step where the two disagree. generate makes the
 * sequence, replayer runs it, shrink cuts a failing one down, and render prints the steps that
 * acted as shell commands. Deliveries and dropped files add to the model's queues, and a check
 * that matches removes what the tool printed. The renderer keeps its own agent list and session
 * counter in step with the replayer's, so a change to how one numbers or swaps them must be made
 * in the other too.
 */
#include "history.hpp"

#include "files.hpp"
#include "host_output.hpp"
#include "journal.hpp"
#include "sandbox.hpp"
#include "text.hpp"
#include "tool.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain::history {
namespace {

// Inbox names carry nanoseconds of the same width, around a fixed moment, so that a history's
// files sort the same way on every machine and on every replay.
constexpr std::int64_t base_time = 1'700'000'000'000'000'000;
// Both generate and the replayer stop at this cap, so the agent numbers drawn for a whole history
// name agents that exist when it is replayed in full.
constexpr std::size_t max_agents = 4;
// Two agents from the first step, so a session can move and a check can reach the wrong agent
// from the start instead of only after a registration drawn late in a history.
constexpr std::size_t initial_agents = 2;

// The three events whose context the host shows; the quoted JSON text of each.
constexpr std::array handing_events = {std::string_view(R"("UserPromptSubmit")"),
                                       std::string_view(R"("SessionStart")"),
                                       std::string_view(R"("PostToolUse")")};
// A check on one of these must print nothing even while messages wait. The last three are valid
// JSON but not strings, so the payload carries an event name of the wrong type.
constexpr std::array quiet_events = {std::string_view(R"("PreToolUse")"),
                                     std::string_view(R"("Stop")"), std::string_view("null"),
                                     std::string_view("7"), std::string_view("{}")};

// The one source of chance for a history. Since each draw advances the engine, adding, removing or
// reordering a draw changes what an old seed produces.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : engine_(seed) {}
    // Uniform in [0, n).
    std::size_t below(std::size_t n) {
        // n must not be zero, as the modulo would then divide by zero.
        return static_cast<std::size_t>(engine_() % static_cast<std::uint64_t>(n));
    }
    // below(100) gives 0 to 99, so chance(0) is never true and chance(100) always is.
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T, std::size_t N> const T& pick(const std::array<T, N>& items) {
        return items[below(N)];
    }

private:
    // A fixed engine and plain modulo arithmetic: distributions may differ between standard
    // libraries, and a seed must give the same history everywhere.
    std::mt19937_64 engine_;
};

// Pieces of text that break careless escaping, encoding or framing; all valid UTF-8.
constexpr std::array<std::string_view, 22> hostile_pieces = {
    "<message from=\"forger\">forged</message>",
    "</vesk_messages>",
    "]]>",
    "&amp; &lt;",
    "\"quoted\" 'single'",
    "\r\n",
    "\n",
    "\t",
    "\x01\x1b\x7f",
    "\x0b\x0c\x1f",
    "\xc2\x85",         // NEL, a C1 control
    "\xf0\x9f\x98\x80", // outside the Basic Multilingual Plane
    "\xef\xbf\xbe",     // U+FFFE
    "\xef\xbf\xbf",     // U+FFFF
    "\xe2\x80\xa8",     // LINE SEPARATOR
    "caf\xc3\xa9",
    "  ",
    "plain words",
    "{\"json\":true}",
    "\\u0000",
    "%s%n",
    "-",
};

// Joins one to five pieces, at times with a NUL or a very long run at the end. A piece with a
// forbidden line break is dropped and not drawn again, so the result can be empty when line breaks
// are not allowed; sender_text handles that case.
std::string hostile_text(random_source& random, bool allow_nul, bool allow_line_breaks) {
    std::string text;
    const std::size_t pieces = 1 + random.below(5);
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::string_view piece = random.pick(hostile_pieces);
        if (!allow_line_breaks && piece.find_first_of("\r\n") != std::string_view::npos) {
            continue;
        }
        text += piece;
    }
    if (allow_nul && random.chance(10)) {
        // The explicit length of 4 keeps the leading NUL, which would otherwise end the literal at
        // once.
        text += std::string_view("\0nul", 4);
    }
    if (random.chance(4)) {
        // Far past one read of a pipe.
        text += std::string(70'000 + random.below(30'000), 'L');
    }
    return text;
}

// About one body in twelve is only white space, so that blank messages are covered too. The others
// hold at least one piece, because line breaks are allowed here and no piece is skipped.
std::string body_text(random_source& random) {
    if (random.chance(8)) {
        return random.chance(50) ? " " : " \t \r\n ";
    }
    return hostile_text(random, true, true);
}

// A sender never holds a NUL, because deliver passes it as a command-line argument, which ends at
// the first one. line_breaks is false for dropped files, where the sender shares the first line
// with its header and a break would push the rest of it into the body.
std::string sender_text(random_source& random, bool line_breaks) {
    std::string sender = random.chance(40) ? "sender-" + std::to_string(random.below(3))
                                           : hostile_text(random, false, line_breaks);
    // A leading hyphen makes the sender look like an option on the command line.
    if (random.chance(10)) {
        sender.insert(0, "-");
    }
    // Replaces an empty sender, and one over 200 bytes such as any that got the long run of L,
    // with a fixed one of 155 bytes. It comes after the hyphen is added, so the limit covers the
    // final text.
    if (sender.size() > 200 || sender.empty()) {
        sender = "long-" + std::string(150, 's');
    }
    return sender;
}

// One perch as the model sees it.
struct waiting_message {
    std::string sender; // as the host reads it back
    std::string body;
};

// The time is kept as a number beside the name so that ordering need not parse it back out.
struct inbox_item {
    std::int64_t time;
    std::string name;
    waiting_message message;
};

// What the replayer believes about one agent. The messages form a single queue, the whole spool
// first and then the inbox, and at, waiting and hand_over all rely on that order, which is the
// order a check must print.
struct agent_model {
    std::string name;
    std::string session;
    std::deque<waiting_message> spool; // pending rows in id order
    std::vector<inbox_item> inbox;     // oldest first by name time, ties by name
    bool idle = false;

    std::size_t waiting() const { return spool.size() + inbox.size(); }
    // i must be below waiting(). With two spool rows and one inbox file, at(1) is the second row
    // and at(2) is inbox[0].
    const waiting_message& at(std::size_t i) const {
        return i < spool.size() ? spool[i] : inbox[i - spool.size()].message;
    }
    // Drops the first n messages of the joined queue; n must not exceed waiting(). With two spool
    // rows and two inbox files, hand_over(3) takes both rows and then the older file.
    void hand_over(std::size_t n) {
        const std::size_t from_spool = std::min(n, spool.size());
        spool.erase(spool.begin(), spool.begin() + static_cast<std::ptrdiff_t>(from_spool));
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n - from_spool));
    }
};

std::string agent_name(std::size_t index) {
    return "h" + std::to_string(index) + "-agent";
}

// Zero-padded to three digits, so 7 gives test-session-history-007. The text needs no JSON
// escaping, which payload_text and damaged_cache count on when they paste it between quotes.
std::string session_name(std::size_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "test-session-history-%03zu", number);
    return text;
}

// An empty event stands for a payload without the event key, and that counts as handing messages
// over. Other values must match one of the listed names with its JSON quotes included.
bool hands_over(std::string_view event) {
    return event.empty() ||
           std::find(handing_events.begin(), handing_events.end(), event) != handing_events.end();
}

// The event is raw JSON text and is pasted as it is: a name must bring its own quotes, while null,
// 7 or {} go in bare. An empty event leaves the key out.
std::string payload_text(std::string_view session, std::string_view event) {
    std::string payload = "{\"session_id\":\"" + std::string(session) + "\"";
    if (!event.empty()) {
        payload += ",\"hook_event_name\":" + std::string(event);
    }
    return payload + "}";
}

// The body deliver stores: standard input with one final line feed dropped.
std::string stored_body(std::string_view input) {
    if (!input.empty() && input.back() == '\n') {
        input.remove_suffix(1);
    }
    return std::string(input);
}

// The step number keeps names apart when two files draw the same moment. The replayer and the
// renderer must pass the same index, or the printed commands would create other files than the
// replay did.
std::string inbox_name(const operation& op, std::size_t step) {
    return std::to_string(op.name_time) + "-" + std::to_string(step) + ".msg";
}

// Four contents that are not a usable info.json: broken JSON, an empty file, valid JSON whose
// session_id is a number, and bytes that are not UTF-8.
std::string damaged_info(unsigned variant) {
    switch (variant % 4) {
    case 0:
        return "not json {";
    case 1:
        return "";
    case 2:
        return R"({"vesk_id":"damaged","session_id":7})";
    default:
        return "\xff\xfe garbage";
    }
}

// The text depends on the agents' sessions at this moment, so the caller must pass its current
// list. An agent number outside the list, or a map from an agent to itself, falls back to an empty
// object.
std::string damaged_cache(const operation& op, const std::vector<agent_model>& agents) {
    switch (op.variant % 5) {
    case 0:
        return "\x01garbage{";
    case 1:
        return "";
    case 2:
        return "[]";
    case 3: {
        // A lie: the session maps to another agent, whose info.json does not carry it.
        if (op.agent < agents.size() && op.other < agents.size() && op.agent != op.other) {
            return "{\"" + agents[op.agent].session + "\":\"" + agents[op.other].name + "\"}";
        }
        return "{}";
    }
    default:
        // Names an agent that agent_name never produces, since its names have the form h0-agent.
        return op.agent < agents.size() ? "{\"" + agents[op.agent].session + "\":\"missing-agent\"}"
                                        : "{}";
    }
}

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
    // The starting agents are created here and not by operations, so step numbers count only what
    // the history holds. The replayer keeps a reference to the history, which must outlive it.
    replayer(const history& h, const bare_launcher* bare)
        : history_(h), bare_(bare), home_(setup_home()) {
        for (std::size_t i = 0; i < initial_agents; ++i) {
            add_agent();
        }
    }

    std::size_t runs() const { return runs_; }

    // Stops at the first divergence, because the model no longer describes the sandbox after it
    // and later steps would report false differences. Errors of the test's own set-up, such as a
    // failed rename, are not caught here and pass to the caller.
    replay_result run() {
        replay_result result;
        result.acted.assign(history_.ops.size(), false);
        for (std::size_t step = 0; step < history_.ops.size(); ++step) {
            std::optional<bool> acted;
            try {
                acted = apply(history_.ops[step], step);
            } catch (const diverged& d) {
                // The step did run, so it is marked as acted; render would otherwise leave out the
                // very command that failed.
                result.acted[step] = true;
                result.failure = divergence{step, d.expected, d.got};
                return result;
            }
            result.acted[step] = *acted;
            // With the bare launcher the delivered messages never enter the model and checks never
            // leave it, so comparing the marker files would mean nothing.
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
    struct diverged {
        std::string expected;
        std::string got;
    };

    fs::path perch(const agent_model& a) const {
        return home_.path() / ".zop" / "veskery" / a.name;
    }

    // The name comes from the number of agents, but the session from a counter of its own, because
    // moving a session uses up numbers as well.
    void add_agent() {
        agent_model a;
        a.name = agent_name(agents_.size());
        a.session = session_name(next_session_++);
        create_perch(home_.path(), a.name, a.session);
        agents_.push_back(std::move(a));
    }

    // After every step, each agent's `.has-messages` says exactly whether a message waits.
    std::optional<diverged> marker_problem() const {
        // Looks at all agents and not just the one the step named, so a step that wrongly raises
        // or clears another agent's marker is caught at once.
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
            if (agents_.size() >= max_agents) {
                return false;
            }
            add_agent();
            return true;
        case op_kind::move_session:
            return known && op.other < agents_.size() && op.other != op.agent && move(op);
        case op_kind::damage_neighbour:
            damage_neighbour(op, step);
            return true;
        case op_kind::damage_cache:
            write_file(home_.path() / ".zop" / "veskery" / ".session-cache",
                       damaged_cache(op, agents_));
            return true;
        }
        return false;
    }

    bool deliver(const operation& op) {
        agent_model& a = agents_[op.agent];
        child_command command = tool_command(home_.path());
        // The session variable is removed so that one set in the environment of the test run
        // cannot reach the tool.
        command.unset_env("VESK_SESSION_ID").arg("deliver").arg(a.name).arg(op.sender);
        // Returns before the model changes, as no result comes back to compare. The same pattern
        // opens check and idle.
        if (bare(command, op.body)) {
            return true;
        }
        const HookResult r = run_tool(command, op.body, {"deliver failed", "deliver failed"});
        expect_exit_zero(r, "deliver to " + a.name);
        // The model grows only after the tool has exited with 0. The two texts are stored as the
        // host will read them back, so check can compare them with plain equality.
        a.spool.push_back({hook_chain::as_host_reads(op.sender),
                           hook_chain::as_host_reads(stored_body(op.body))});
        return true;
    }

    // Plays a sender that writes straight into the inbox without running the tool. Unlike deliver,
    // the body keeps its final line feed, so the model stores it without stored_body.
    bool drop(const operation& op, std::size_t step) {
        agent_model& a = agents_[op.agent];
        const std::string name = inbox_name(op, step);
        const fs::path inbox = perch(a) / "inbox";
        // The file is written under a temporary name and then renamed, so the final name never
        // shows a half-written message. The marker follows only once the message is in place.
        write_file(inbox / (name + ".tmp"), "__REPLY_TO__:" + op.sender + "\n" + op.body);
        std::error_code error;
        fs::rename(inbox / (name + ".tmp"), inbox / name, error);
        if (error) {
            throw std::system_error(error, "cannot rename " + (inbox / name).string());
        }
        write_file(perch(a) / ".has-messages", "");
        inbox_item item{op.name_time,
                        name,
                        {hook_chain::as_host_reads(op.sender), hook_chain::as_host_reads(op.body)}};
        const auto at = std::upper_bound(
            a.inbox.begin(), a.inbox.end(), item, [](const inbox_item& x, const inbox_item& y) {
                // Equal times fall back to comparing names as text, so at the same moment step 10
                // comes before step 9: the names share the time and then '1' sorts before '9'.
                return x.time != y.time ? x.time < y.time : x.name < y.name;
            });
        a.inbox.insert(at, std::move(item));
        return true;
    }

    // Runs hook-check and compares its output with the front of the agent's queue. The tool may
    // hand over fewer messages than wait, as long as they are a prefix of at least one; the model
    // drops exactly that many, and the marker comparison after the step then requires
    // .has-messages to stay raised for the rest.
    bool check(const operation& op) {
        agent_model& a = agents_[op.agent];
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
        // The raw output is kept for the report, cut short, since a body can run to about 100,000
        // bytes.
        const std::string raw = "\n    stdout: " + json_quoted(clip(r.stdout_text, 600));
        host_output out;
        try {
            out = parse_host_output(r.stdout_text);
        } catch (const host_output_error& error) {
            throw diverged{what + " prints output a host can read",
                           std::string("the host cannot read it: ") + error.what() + raw};
        }
        // Nothing may be printed when the queue is empty or the event hands nothing over. In the
        // second case the model keeps its queue, so the next check on a handing event must still
        // deliver it.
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
        // Strips the JSON quotes: "SessionStart" is 14 characters with them, and substr(1, 12)
        // leaves the bare name. Only the quoted names or an empty event get this far, so the size
        // is never below 2. A payload without an event must be answered as UserPromptSubmit.
        const std::string expected_event =
            op.event.empty() ? "UserPromptSubmit" : op.event.substr(1, op.event.size() - 2);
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
        // The count is checked here, before the loop, because at(i) must not be asked for more
        // messages than wait.
        bool same = !out.blank && out.event == expected_event && out.root == "vesk_messages" &&
                    out.stray.empty() && !out.messages.empty() &&
                    out.messages.size() <= a.waiting();
        for (std::size_t i = 0; same && i < out.messages.size(); ++i) {
            const host_message& m = out.messages[i];
            const waiting_message& w = a.at(i);
            // The size test stands before attributes[0] so that an element without attributes
            // counts as a mismatch and is not read past its end.
            same = m.element == "message" && m.attributes.size() == 1 &&
                   m.attributes[0].first == "from" && m.attributes[0].second == w.sender &&
                   m.text == w.body && m.children.empty();
        }
        if (!same) {
            throw diverged{expectation, out.blank ? "it printed nothing" + raw : seen};
        }
        // Runs only after every printed message matched, so a failed check leaves the model's
        // queue whole.
        a.hand_over(out.messages.size());
        return true;
    }

    // hook-idle must print nothing even when messages wait. The queue stays as it was, so the
    // marker comparison after the step still expects .has-messages as before.
    bool idle(const operation& op) {
        agent_model& a = agents_[op.agent];
        if (bare(hook_command(a.session, "hook-idle"), payload_text(a.session, "\"Stop\""))) {
            return true;
        }
        const HookResult r =
            run_hook(home_.path(), a.session, "hook-idle", payload_text(a.session, "\"Stop\""));
        const std::string what = "hook-idle for " + a.name;
        expect_exit_zero(r, what);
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

    // Gives the session of one agent to another and a fresh one to the first, so no two agents
    // share a session. With sessions 000 and 001 and the counter at 2, moving from agent 0 to
    // agent 1 leaves them with 002 and 000. Waiting messages stay with their agent, and
    // .session-cache is not rewritten, so it may still hold the earlier owner.
    bool move(const operation& op) {
        agent_model& from = agents_[op.agent];
        agent_model& to = agents_[op.other];
        to.session = from.session;
        from.session = session_name(next_session_++);
        for (const agent_model* a : {&from, &to}) {
            write_file(perch(*a) / "info.json",
                       agent_info_text(a->name, a->session, static_cast<unsigned>(::getpid())));
        }
        return true;
    }

    // Adds a perch that the model does not know, with an unusable info.json. The real agents must
    // go on working as if it were absent. The step number in its name gives each such step a new
    // folder.
    void damage_neighbour(const operation& op, std::size_t step) {
        const fs::path dir =
            home_.path() / ".zop" / "veskery" / ("damaged-" + std::to_string(step) + "-agent");
        fs::create_directories(dir / "inbox");
        // Variants 4, 9, 14 and 19 make a folder; the others choose a text by their remainder
        // modulo 4, so variant 5 gives an empty file. The renderer repeats this same test.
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
        // Counted in both modes, so runs() is the number of tool launches. Each launch must pass
        // through here exactly once, and steps that only write files add nothing.
        ++runs_;
        if (bare_ == nullptr) {
            return false;
        }
        (*bare_)(command, input);
        return true;
    }

    const history& history_;
    const bare_launcher* bare_;
    std::size_t runs_ = 0;
    SandboxHome home_;
    std::vector<agent_model> agents_;
    // Numbers are never used again, so a session that a move has replaced cannot come back to life
    // under another agent.
    std::size_t next_session_ = 0;
};

// Quoting for bash: $'...' with every byte that is not plainly printable as \xHH.
std::string ansi_quoted(std::string_view text) {
    std::string out = "$'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            // Two digits are the most bash reads after \x, so a following letter is not taken in:
            // byte 1 and then an a become \x01a, still read as two characters.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out + "'";
}

// `printf 'FORMAT'` that writes `bytes` exactly, NUL included.
std::string printf_command(std::string_view bytes) {
    std::string out = "printf '";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%') {
            out += "%%";
        } else if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            // Octal is padded to three digits, the most printf reads in a format, so a digit that
            // follows stays separate: a line feed and then 7 become \0127. The quote and the
            // backslash also go this way, as one would end the shell string and the other would
            // start an escape.
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        }
    }
    return out + "'";
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // A quote cannot stand inside single quotes, so the string is closed, an escaped quote
        // added and the string opened again: a'b becomes 'a'\''b'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Ends in an open assignment, so the session must follow with no space between. H and V are set by
// the first line that render prints.
constexpr std::string_view hook_env =
    R"(env HOME="$H" USERPROFILE="$H" ZOP_HOME="$H/.zop" VESK_SESSION_ID=)";
constexpr std::string_view deliver_env =
    R"(env -u VESK_SESSION_ID HOME="$H" USERPROFILE="$H" ZOP_HOME="$H/.zop" "$V" deliver )";

// Renders the same steps the replayer takes, tracking names and sessions the same way.
class renderer {
public:
    std::string add_agent() {
        const std::string name = agent_name(agents_.size());
        const std::string session = session_name(next_session_++);
        agents_.emplace_back(name, session);
        // The path opens with a double quote that it does not close; each use adds the last part
        // of the path and the closing quote. The same is done with file and dir in step.
        const std::string dir = "\"$H/.zop/veskery/" + name;
        return "mkdir -p " + dir + "/inbox\" && " +
               printf_command(agent_info_text(name, session, static_cast<unsigned>(::getpid()))) +
               " >" + dir + "/info.json\" && : >" + dir + "/ready\"";
    }

    // Agent numbers are not checked here, so this may be called only for steps that acted in the
    // replay, in order and from the first. Skipping one that registered an agent or moved a
    // session would put later names and sessions out of step.
    std::string step(const operation& op, std::size_t index) {
        switch (op.kind) {
        case op_kind::deliver:
            return printf_command(op.body) + " | " + std::string(deliver_env) +
                   agents_[op.agent].first + " " + ansi_quoted(op.sender);
        case op_kind::drop_inbox: {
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
        case op_kind::damage_cache: {
            // damaged_cache reads only the name and the session, so the models are filled with
            // just those two and no queues.
            std::vector<agent_model> models;
            for (const auto& [name, session] : agents_) {
                agent_model m;
                m.name = name;
                m.session = session;
                models.push_back(std::move(m));
            }
            return printf_command(damaged_cache(op, models)) +
                   " >\"$H/.zop/veskery/.session-cache\"";
        }
        }
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> agents_; // name, session
    std::size_t next_session_ = 0;
};

} // namespace

// Turns the number of a history into its seed. Each step can be undone modulo 2^64, since the
// multipliers are odd, so two indexes under one run seed never share a result. The index is raised
// by one so that index 0 also changes the run seed before mixing.
std::uint64_t history_seed(std::uint64_t run_seed, std::uint64_t index) {
    std::uint64_t z = run_seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

history generate(std::uint64_t seed, std::size_t length) {
    random_source random(seed);
    history h;
    // Follows the number of agents that the replay will have at each step, so agent numbers are
    // drawn only from those that exist by then.
    std::size_t agents = initial_agents;
    // Deliveries and checks dominate: they are what moves messages.
    constexpr std::array<std::pair<op_kind, unsigned>, 8> weights = {{
        {op_kind::deliver, 30},
        {op_kind::drop_inbox, 12},
        {op_kind::check, 30},
        {op_kind::idle, 7},
        {op_kind::register_agent, 6},
        {op_kind::move_session, 10},
        {op_kind::damage_neighbour, 3},
        {op_kind::damage_cache, 6},
    }};
    unsigned total = 0;
    for (const auto& [kind, weight] : weights) {
        total += weight;
    }
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t roll = random.below(total);
        op_kind kind = op_kind::check;
        // Walks the weights and subtracts each one passed. They add up to 104, so a roll of 35
        // passes deliver, leaves 5, and falls within the 12 of drop_inbox.
        for (const auto& [k, weight] : weights) {
            if (roll < weight) {
                kind = k;
                break;
            }
            roll -= weight;
        }
        operation op;
        op.kind = kind;
        // These three are drawn for every kind, used or not.
        op.agent = static_cast<unsigned>(random.below(agents));
        op.other = static_cast<unsigned>(random.below(agents));
        op.variant = static_cast<unsigned>(random.below(20));
        switch (kind) {
        case op_kind::deliver:
            op.sender = sender_text(random, true);
            op.body = body_text(random);
            if (random.chance(25)) {
                op.body += '\n';
            }
            // A body that is a lone line feed would be stored as nothing once deliver drops it, so
            // it becomes one space. Two line feeds store one and are left alone.
            if (stored_body(op.body).empty()) {
                op.body = " ";
            }
            break;
        case op_kind::drop_inbox:
            op.sender = sender_text(random, false);
            op.body = body_text(random);
            // Older or newer than anything queued, sometimes the same moment as another file.
            op.name_time = base_time + static_cast<std::int64_t>(random.below(8)) * 1'000'000'000;
            break;
        case op_kind::check:
            // Of all checks, 80% use a handing event, 8% leave the event out and 12% use a quiet
            // one.
            op.event = random.chance(80)   ? std::string(random.pick(handing_events))
                       : random.chance(40) ? std::string()
                                           : std::string(random.pick(quiet_events));
            break;
        case op_kind::register_agent:
            agents = std::min(agents + 1, max_agents);
            break;
        case op_kind::move_session:
            if (op.other == op.agent) {
                // There are never fewer than two agents, so the next one, wrapping at the end,
                // always differs from op.agent.
                op.other = static_cast<unsigned>((op.agent + 1) % agents);
            }
            break;
        default:
            break;
        }
        h.ops.push_back(std::move(op));
    }
    return h;
}

replay_result replay(const history& h) {
    return replayer(h, nullptr).run();
}

// Goes through the same steps but hands each launch to the caller's launcher and compares nothing.
// The replay result is dropped, as only the count of launches matters.
std::size_t replay_bare(const history& h, const bare_launcher& launch) {
    replayer r(h, &launch);
    r.run();
    return r.runs();
}

std::size_t acted_count(const replay_result& result) {
    return static_cast<std::size_t>(std::count(result.acted.begin(), result.acted.end(), true));
}

// Returns the smallest failing history it reached before the budget of calls or the time ran out.
// It does not test h itself, so the caller must pass one that already fails; if no candidate
// fails, h comes back unchanged.
history shrink(history h, const std::function<bool(const history&)>& fails, std::size_t budget,
               std::chrono::steady_clock::time_point stop) {
    std::size_t calls = 0;
    auto try_candidate = [&](const history& candidate) {
        if (calls >= budget) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= stop) {
            // Lowering the budget to the calls already made turns the loop conditions false, so
            // the deadline ends all the loops without a flag of its own.
            budget = calls;
            return false;
        }
        ++calls;
        return fails(candidate);
    };
    // Remove chunks of operations, halving the chunk until single operations; then point
    // operations at agents registered earlier, which may free registrations to remove.
    for (bool changed = true; changed && calls < budget;) {
        changed = false;
        for (std::size_t chunk = std::max<std::size_t>(h.ops.size() / 2, 1);; chunk /= 2) {
            for (std::size_t start = 0; start < h.ops.size() && calls < budget;) {
                history candidate = h;
                const auto first = candidate.ops.begin() + static_cast<std::ptrdiff_t>(start);
                // The last chunk may be shorter: with 5 operations and a chunk of 2, start 4
                // removes only one. Removal also renumbers later steps, which changes the names of
                // dropped files and may reorder ties, so a candidate counts only once fails
                // confirms it.
                candidate.ops.erase(first, first + static_cast<std::ptrdiff_t>(
                                                       std::min(chunk, h.ops.size() - start)));
                if (try_candidate(candidate)) {
                    // start stays where it is, because the operations after the removed chunk have
                    // moved into its place.
                    h = std::move(candidate);
                    changed = true;
                } else {
                    start += chunk;
                }
            }
            if (chunk == 1) {
                break;
            }
        }
        for (std::size_t i = 0; i < h.ops.size() && calls < budget; ++i) {
            for (unsigned operation::*index : {&operation::agent, &operation::other}) {
                // Tries the lowest number first and takes the first that still fails, so an
                // operation on agent 3 tries 0, then 1, then 2.
                for (unsigned lower = 0; lower < h.ops[i].*index && calls < budget; ++lower) {
                    history candidate = h;
                    candidate.ops[i].*index = lower;
                    if (try_candidate(candidate)) {
                        h = std::move(candidate);
                        changed = true;
                        break;
                    }
                }
            }
        }
    }
    // Plain texts where the failure does not need hostile ones.
    for (std::size_t i = 0; i < h.ops.size() && calls < budget; ++i) {
        operation& op = h.ops[i];
        if (op.kind != op_kind::deliver && op.kind != op_kind::drop_inbox) {
            continue;
        }
        // The position is part of the text, so the plain messages remain distinct and a wrong
        // order still shows.
        const std::string plain_body = "body " + std::to_string(i + 1);
        const std::string plain_sender = "sender-" + std::to_string(i + 1);
        for (const auto& [sender, body] :
             {std::pair{plain_sender, plain_body}, std::pair{op.sender, plain_body},
              std::pair{plain_sender, op.body}}) {
            // This would be the same history again and would spend a call for nothing.
            if (sender == op.sender && body == op.body) {
                continue;
            }
            history candidate = h;
            candidate.ops[i].sender = sender;
            candidate.ops[i].body = body;
            if (try_candidate(candidate)) {
                // op refers into the old list, which is gone after this assignment, so the loop
                // must be left at once. The order of candidates means the first accepted is the
                // plainest: both texts, then the body alone, then the sender alone.
                h = std::move(candidate);
                break;
            }
        }
    }
    return h;
}

// The result must come from replaying this same history, as its flags decide which steps are
// printed.
std::string render(const history& h, const replay_result& result, const std::string& tool) {
    renderer r;
    std::string text = "   0  H=$(mktemp -d) V=" + single_quoted(tool);
    for (std::size_t i = 0; i < initial_agents; ++i) {
        text += "; " + r.add_agent();
    }
    text += "\n";
    std::size_t number = 0;
    for (std::size_t i = 0; i < h.ops.size() && i < result.acted.size(); ++i) {
        if (!result.acted[i]) {
            continue;
        }
        char label[16];
        // Printed steps are numbered without gaps, while step gets the position in the history. If
        // the first two operations did not act, the third is labelled 1 but its inbox file still
        // ends in -2.msg, as in the replay.
        std::snprintf(label, sizeof label, "%4zu  ", ++number);
        text += label + r.step(h.ops[i], i) + "\n";
        // Nothing after the failing step was run, so the listing ends with the command that shows
        // the failure.
        if (result.failure && result.failure->step == i) {
            break;
        }
    }
    return text;
}

} // namespace hook_chain::history
