/*
 * Turns what one run of the tool did into either an empty verdict or a pair of sentences, expected
 * and got, for a failure report. judge_run picks the judgement by the kind of run; a run's exit
 * code is tested first and the first mismatch ends the judgement, so later observations count only
 * when the earlier ones held. A check that passes also returns how many messages it handed over,
 * the count the model needs to advance. message_states and judge_markers look at the whole state
 * instead, setting the model's queues against what was found in each perch.
 */
#include "judge.hpp"

#include "support/host_output.hpp"
#include "support/text.hpp"

#include <algorithm>

namespace hook_chain::history {
namespace {

std::string show_message(const waiting_message& m) {
    return "from " + json_quoted(clip(m.sender, 120)) + ": " + json_quoted(clip(m.body, 160));
}

// Numbers the messages from 1 in hand-over order. Each entry starts with its own line break, so
// the list can be appended straight to a sentence, and an empty queue adds nothing.
std::string show_queue(const std::vector<waiting_message>& waiting) {
    std::string text;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        text += "\n      " + std::to_string(i + 1) + ". " + show_message(waiting[i]);
    }
    return text;
}

// Shows the attributes and the number of children beside the text because is_message rejects an
// element for those too: the report then tells why an element with the right text still failed.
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

// `what` names the run and opens the expectation, so callers pass a phrase that reads on with
// "exits 0". Every result other than 0 is a mismatch, and stderr is quoted because it is the
// likeliest place for the tool's own reason.
std::optional<mismatch> exit_problem(const HookResult& r, const std::string& what) {
    if (r.exit_code == 0) {
        return std::nullopt;
    }
    return mismatch{what + " exits 0", "exit " + std::to_string(r.exit_code) +
                                           ", stderr: " + json_quoted(clip(r.stderr_text, 400))};
}

// deliver to an agent whose perch holds no info.json a lookup can read refuses: its messages
// would wait where no check finds them.
std::optional<mismatch> refusal_problem(const HookResult& r, const std::string& agent) {
    // Only a positive code counts as a refusal. A deliver that exits 0 accepted the message, and
    // one killed by a signal never got to refuse, so both are mismatches, told apart in the text
    // below.
    if (r.exit_code > 0) {
        return std::nullopt;
    }
    return mismatch{"deliver to " + agent +
                        ", whose perch holds no readable info.json, refuses: it exits non-zero",
                    (r.exit_code == 0 ? std::string("exit 0")
                                      : "killed by " + signal_name(r.exit_code.signal)) +
                        ", stderr: " + json_quoted(clip(r.stderr_text, 400))};
}

// Whether `m` is exactly the waiting message `w`, as the one element a host counts.
bool is_message(const host_message& m, const waiting_message& w) {
    // The match is exact: a second attribute, a child element or another element name fails it
    // even when sender and body agree.
    return m.element == "message" && m.attributes.size() == 1 && m.attributes[0].first == "from" &&
           m.attributes[0].second == w.sender && m.text == w.body && m.children.empty();
}

// A hook for a session no info.json carries yet: it finds no one, so it prints nothing (and
// consumes nothing, which the steps after it show).
verdict judge_unfound_hook(const std::string& word, const expectation& want,
                           const observed_run& seen) {
    const HookResult& r = seen.result;
    const std::string what = word + " for the session " + want.session + ", which no info.json " +
                             "carries yet (" + want.agent + " has not registered it)";
    if (auto problem = exit_problem(r, what)) {
        return {std::move(problem)};
    }
    if (!is_blank(r.stdout_text)) {
        return {mismatch{what + " finds no agent and prints nothing",
                         "it printed " + json_quoted(clip(r.stdout_text, 600))}};
    }
    return {};
}

// An unfound session leaves before any other test: such a hook marks no one busy, so its
// .idle-ready must not be judged. For a found one the order is exit code, .idle-ready, readable
// output, then content.
verdict judge_check(const expectation& want, const observed_run& seen) {
    if (!want.found) {
        return judge_unfound_hook("hook-check", want, seen);
    }
    const HookResult& r = seen.result;
    const std::string what = "hook-check for " + want.agent;
    if (auto problem = exit_problem(r, what)) {
        return {std::move(problem)};
    }
    // When the observation carries no look at the file, this test is skipped; judge_idle, in
    // contrast, takes a missing look for an absent file.
    if (seen.idle_ready && seen.idle_ready()) {
        return {mismatch{what + " removes .idle-ready (the agent is busy)",
                         ".idle-ready is still there"}};
    }
    const std::string raw = "\n    stdout: " + json_quoted(clip(r.stdout_text, 600));
    host_output out;
    // Output that cannot be parsed is a mismatch of the tool, not a failure of the replay, so the
    // exception ends here and its reason goes into the report with the raw text.
    try {
        out = parse_host_output(r.stdout_text);
    } catch (const host_output_error& error) {
        return {mismatch{what + " prints output a host can read",
                         std::string("the host cannot read it: ") + error.what() + raw}};
    }
    // Gathered before the content is judged, so that a failing verdict carries it too and
    // message_states can tell a printed message from a lost one. Elements with another name are
    // left out; a missing sender becomes an empty string.
    std::vector<waiting_message> printed;
    for (const host_message& m : out.messages) {
        if (m.element == "message") {
            printed.push_back({m.sender().value_or(std::string()), m.text});
        }
    }
    // Two cases expect silence: nothing waits, or the event hands nothing over although messages
    // wait. Blank output passes with a count of 0, which leaves the queue as it was.
    if (!want.hands_over) {
        if (out.blank) {
            return {};
        }
        return {mismatch{what +
                             (want.waiting.empty()
                                  ? " with nothing waiting"
                                  : " on the event " + want.event + ", which hands nothing over") +
                             " prints nothing",
                         "it printed " + std::to_string(out.messages.size()) +
                             " messages:" + show_parsed(out) + raw},
                0, std::move(printed)};
    }
    // The upper bound on the count is also what keeps want.waiting[i] in range in the loop below.
    // With A, B and C waiting, printing A and B passes, printing B alone fails at index 0, and
    // printing four messages fails here before any is compared.
    bool same = !out.blank && out.event == want.event_name && out.root == "vesk_messages" &&
                out.stray.empty() && !out.messages.empty() &&
                out.messages.size() <= want.waiting.size();
    for (std::size_t i = 0; same && i < out.messages.size(); ++i) {
        same = is_message(out.messages[i], want.waiting[i]);
    }
    if (same) {
        // The count is what was really printed, not what waited: 2 in the case of A and B above,
        // so C stays in the model for a later check.
        return {std::nullopt, out.messages.size(), std::move(printed)};
    }
    // want.event is already JSON text with its quotes and goes in as it is, while event_name is
    // the bare name and is quoted here.
    const std::string expectation_text =
        what + " on " + (want.event.empty() ? "a payload without an event" : want.event) +
        " hands over these messages in this order (a prefix of at least one while "
        ".has-messages stays raised), each as <message from=SENDER>BODY</message> in "
        "vesk_messages, hookEventName " +
        json_quoted(want.event_name) + ":" + show_queue(want.waiting);
    const std::string shown =
        "event " + json_quoted(out.event) + ", root <" + out.root + ">, " +
        std::to_string(out.messages.size()) + " message elements:" + show_parsed(out) +
        (out.stray.empty()
             ? ""
             : "\n    text outside any message: " + json_quoted(clip(out.stray, 200))) +
        raw;
    // handed_over stays 0 on a mismatch even if some of the messages were right; what was printed
    // travels in `printed` alone.
    return {mismatch{expectation_text, out.blank ? "it printed nothing" + raw : shown}, 0,
            std::move(printed)};
}

// The mirror of judge_check: a successful idle run must leave .idle-ready in place and print
// nothing, even when messages wait.
verdict judge_idle(const expectation& want, const observed_run& seen) {
    if (!want.found) {
        return judge_unfound_hook("hook-idle", want, seen);
    }
    const HookResult& r = seen.result;
    const std::string what = "hook-idle for " + want.agent;
    if (auto problem = exit_problem(r, what)) {
        return {std::move(problem)};
    }
    if (!is_blank(r.stdout_text)) {
        return {mismatch{what + " prints nothing",
                         "it printed " + json_quoted(clip(r.stdout_text, 600))}};
    }
    if (!seen.idle_ready || !seen.idle_ready()) {
        return {mismatch{what + " creates .idle-ready", ".idle-ready is absent"}};
    }
    return {};
}

} // namespace

verdict judge_run(const expectation& want, const observed_run& seen) {
    switch (want.tool) {
    case expectation::run::deliver:
        // For a deliver, `found` means that the agent's info.json can be read. Without that,
        // success is the mismatch, so the test is turned round.
        if (!want.found) {
            return {refusal_problem(seen.result, want.agent)};
        }
        return {exit_problem(seen.result, "deliver to " + want.agent)};
    case expectation::run::check:
        return judge_check(want, seen);
    case expectation::run::idle:
        return judge_idle(want, seen);
    case expectation::run::none:
        break;
    }
    return {};
}

namespace {

// `m` taken from `pool` (each entry once), if it is there.
bool take(std::vector<std::optional<waiting_message>>& pool, const waiting_message& m) {
    // A matched entry is emptied, not erased, so equal messages are counted one by one: two
    // printed copies answer for two waiting ones, and a third finds nothing.
    for (auto& entry : pool) {
        if (entry && *entry == m) {
            entry.reset();
            return true;
        }
    }
    return false;
}

std::string named(const waiting_message& m, const agent_state& agent) {
    return json_quoted(clip(m.body, 80)) + " from " + json_quoted(clip(m.sender, 60)) + " for " +
           agent.name;
}

} // namespace

std::vector<std::string> message_states(const model_state& state,
                                        const std::vector<agent_files>& files,
                                        const std::vector<handed_message>& handed,
                                        std::optional<std::size_t> checked,
                                        const std::vector<waiting_message>& printed) {
    std::vector<std::string> lines;
    // The lists run in parallel by agent index, and the loop ends with the shorter one.
    for (std::size_t i = 0; i < state.agents.size() && i < files.size(); ++i) {
        const agent_state& agent = state.agents[i];
        const agent_files& f = files[i];
        std::vector<std::optional<waiting_message>> printed_now;
        // Only the agent whose check ran gets a pool of printed messages. Without a check
        // `checked` is empty and equals no index, so each pool stays empty.
        if (checked == i) {
            printed_now.assign(printed.begin(), printed.end());
        }
        // Keeps the positions of f.rows, so that index r finds the delivered mark of the same row
        // below.
        std::vector<std::optional<waiting_message>> rows;
        for (const auto& [row, delivered] : f.rows) {
            rows.emplace_back(row);
        }
        const auto pending_without_marker = [&](const waiting_message& m) {
            if (!f.marker) {
                lines.push_back("no marker: " + named(m, agent) +
                                " is pending, but .has-messages is absent");
            }
        };
        for (const waiting_message& m : agent.spool) {
            const bool printed_here = take(printed_now, m);
            // The first row not yet matched that holds the message, and whether it is marked.
            std::optional<bool> marked;
            // The row is used up even when the message was printed. Take two equal messages whose
            // rows are marked and unmarked, with one copy printed: the first uses the marked row
            // and the second finds the unmarked one, so it is pending. If the printed one skipped
            // this loop, the second would meet the marked row and be called lost.
            for (std::size_t r = 0; r < rows.size() && !marked; ++r) {
                if (rows[r] && *rows[r] == m) {
                    rows[r].reset();
                    marked = f.rows[r].second;
                }
            }
            // A spool that could not be read gives no evidence of loss, so its messages are passed
            // over instead of all being reported as gone.
            if (printed_here || !f.spool_problem.empty()) {
                continue;
            }
            if (!marked) {
                lines.push_back("lost: " + named(m, agent) +
                                ": its spool row is gone, and no check printed it");
            } else if (*marked) {
                lines.push_back("lost: " + named(m, agent) +
                                ": delivered (its spool row is marked), but no check printed it");
            } else {
                pending_without_marker(m);
            }
        }
        for (const inbox_entry& e : agent.inbox) {
            // The spool has drawn on the pool first, as in the hand-over order, so one printed
            // copy of a message waiting in both places is credited to the spool.
            if (take(printed_now, e.message)) {
                continue;
            }
            // An inbox message is looked up by its file name, not by its content.
            if (std::find(f.inbox.begin(), f.inbox.end(), e.name) == f.inbox.end()) {
                lines.push_back("lost: " + named(e.message, agent) + ": its inbox file " + e.name +
                                " was removed, but no check printed it");
            } else {
                pending_without_marker(e.message);
            }
        }
        // What is left was printed but is not waiting in the model. It is a repeat only if an
        // earlier step handed the same message to the same agent; otherwise no line is added here.
        // The first such step is named and the search stops, giving one line for each extra copy.
        for (const auto& left : printed_now) {
            if (!left) {
                continue;
            }
            for (const handed_message& h : handed) {
                if (h.agent == i && h.message == *left) {
                    lines.push_back("repeated: " + named(*left, agent) +
                                    ": printed again, after step " + std::to_string(h.step) +
                                    " handed it over");
                    break;
                }
            }
        }
    }
    return lines;
}

std::optional<mismatch> judge_markers(const model_state& state, const std::vector<bool>& raised) {
    for (std::size_t i = 0; i < state.agents.size() && i < raised.size(); ++i) {
        const agent_state& a = state.agents[i];
        // Both directions fail: a marker raised over an empty queue and a marker absent while
        // messages wait. With 2 waiting and no marker, the report lists both, spool before inbox.
        // Only the first agent that differs is reported.
        if (raised[i] != (a.waiting() > 0)) {
            std::vector<waiting_message> waiting;
            for (std::size_t m = 0; m < a.waiting(); ++m) {
                waiting.push_back(a.at(m));
            }
            return mismatch{a.name + "'s .has-messages " +
                                (a.waiting() > 0 ? "raised: " + std::to_string(a.waiting()) +
                                                       " messages wait" + show_queue(waiting)
                                                 : "absent: no message waits"),
                            a.name + "'s .has-messages is " + (raised[i] ? "raised" : "absent")};
        }
    }
    return std::nullopt;
}

} // namespace hook_chain::history
