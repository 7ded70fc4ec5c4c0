// The history's model and its judge on their own: states and operations written by hand, and
// tool results made up as a host would receive them. Nothing here starts a process or touches a
// file, so a fault of the model shows here and not as a divergence blamed on the tool.
#include "contract/history/judge.hpp"
#include "contract/history/model.hpp"
#include "contract/history/steps.hpp"
#include "contract/history/tally.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

using namespace hook_chain;
using namespace hook_chain::history;

namespace {

operation op(op_kind kind, unsigned agent = 0, unsigned other = 0) {
    operation o;
    o.kind = kind;
    o.agent = agent;
    o.other = other;
    return o;
}

operation deliver(unsigned agent, std::string sender, std::string body) {
    operation o = op(op_kind::deliver, agent);
    o.sender = std::move(sender);
    o.body = std::move(body);
    return o;
}

operation drop(unsigned agent, std::int64_t time, std::string body) {
    operation o = op(op_kind::drop_inbox, agent);
    o.sender = "inbox-sender";
    o.body = std::move(body);
    o.name_time = time;
    return o;
}

operation check_on(unsigned agent, std::string event) {
    operation o = op(op_kind::check, agent);
    o.event = std::move(event);
    return o;
}

// `ops` applied in turn from the initial state, each as the step of its index.
model_state after(const std::vector<operation>& ops) {
    model_state state = initial_state();
    for (std::size_t step = 0; step < ops.size(); ++step) {
        EXPECT_TRUE(acts(state, ops[step])) << "step " << step;
        state = next_state(state, ops[step], step);
    }
    return state;
}

std::vector<std::string> bodies_waiting(const agent_state& agent) {
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < agent.waiting(); ++i) {
        bodies.push_back(agent.at(i).body);
    }
    return bodies;
}

// hook-check's output as a host receives it: `messages` as <message from=...> elements.
HookResult printed(const std::vector<waiting_message>& messages,
                   const std::string& event = "UserPromptSubmit") {
    std::string context = "<vesk_messages>";
    for (const auto& m : messages) {
        context += "<message from=\"" + m.sender + "\">" + m.body + "</message>";
    }
    nlohmann::ordered_json out;
    out["hookSpecificOutput"]["hookEventName"] = event;
    out["hookSpecificOutput"]["additionalContext"] = context + "</vesk_messages>";
    return {out.dump() + "\n", "", {0, 0}};
}

observed_run seen(HookResult result, bool idle_ready) {
    return {std::move(result), [idle_ready] { return idle_ready; }};
}

} // namespace

TEST(history_model, an_operation_acts_only_on_agents_that_exist) {
    const model_state two = initial_state();
    ASSERT_EQ(two.agents.size(), initial_agents);
    const model_state full = after({op(op_kind::register_agent), op(op_kind::register_agent)});
    ASSERT_EQ(full.agents.size(), max_agents);
    const struct {
        const model_state& state;
        operation o;
        bool acts;
    } rows[] = {
        {two, deliver(1, "s", "b"), true},
        {two, deliver(2, "s", "b"), false},
        {two, check_on(2, ""), false},
        {two, op(op_kind::idle, 7), false},
        {two, op(op_kind::move_session, 0, 1), true},
        {two, op(op_kind::move_session, 0, 0), false},
        {two, op(op_kind::move_session, 0, 2), false},
        {two, op(op_kind::register_agent), true},
        {full, op(op_kind::register_agent), false},
        {two, op(op_kind::damage_cache, 9), true},
        {two, op(op_kind::damage_neighbour, 9), true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(acts(row.state, row.o), row.acts)
            << static_cast<int>(row.o.kind) << " for agent " << row.o.agent;
    }
}

// Spool rows in the order delivered, then inbox files by the time in their name and, at the
// same time, by the whole name ("T-12.msg" before "T-3.msg"); each as the host reads it.
TEST(history_model, waiting_messages_come_spool_first_then_inbox_oldest_first) {
    const model_state state = after({
        deliver(0, "a", "first\n"),
        drop(0, base_time + 2'000'000'000, "inbox, latest"),
        deliver(0, "b", std::string("second \0 nul", 12)),
        drop(0, base_time, "inbox, same time, name 3"),
        deliver(1, "c", "for the other agent"),
        drop(0, base_time - 1, "inbox, oldest"),
        op(op_kind::idle),
        op(op_kind::damage_cache),
        op(op_kind::damage_neighbour),
        op(op_kind::idle),
        op(op_kind::idle),
        op(op_kind::idle),
        drop(0, base_time, "inbox, same time, name 12"),
    });
    EXPECT_EQ(bodies_waiting(state.agents[0]),
              (std::vector<std::string>{"first", "second \xe2\x90\x80 nul", "inbox, oldest",
                                        "inbox, same time, name 12", "inbox, same time, name 3",
                                        "inbox, latest"}));
    EXPECT_EQ(state.agents[0].at(0).sender, "a");
    EXPECT_EQ(bodies_waiting(state.agents[1]), (std::vector<std::string>{"for the other agent"}));
}

TEST(history_model, a_check_offers_what_waits_only_on_events_the_host_shows) {
    const model_state state = after({deliver(0, "a", "one"), drop(0, base_time, "two")});
    const struct {
        unsigned agent;
        std::string event;
        bool hands_over;
        std::string event_name;
    } rows[] = {
        {0, R"("SessionStart")", true, "SessionStart"},
        {0, R"("PostToolUse")", true, "PostToolUse"},
        {0, "", true, "UserPromptSubmit"},
        {0, R"("Stop")", false, ""},
        {0, "null", false, ""},
        {1, R"("UserPromptSubmit")", false, "UserPromptSubmit"}, // nothing waits for agent 1
    };
    for (const auto& row : rows) {
        const expectation want = expected(state, check_on(row.agent, row.event));
        EXPECT_EQ(want.tool, expectation::run::check);
        EXPECT_EQ(want.agent, agent_name(row.agent));
        EXPECT_EQ(want.hands_over, row.hands_over) << row.event;
        if (row.hands_over) {
            EXPECT_EQ(want.event_name, row.event_name) << row.event;
            EXPECT_EQ(want.waiting.size(), 2u);
        }
    }
    // A check changes nothing by itself: what it handed over is the tool's answer.
    model_state next = next_state(state, check_on(0, ""), 2);
    EXPECT_EQ(next.agents[0].waiting(), 2u);
    hand_over(next, 0, 1);
    EXPECT_EQ(bodies_waiting(next.agents[0]), (std::vector<std::string>{"two"}));
    hand_over(next, 0, 1);
    EXPECT_EQ(next.agents[0].waiting(), 0u);
}

// A host fires hooks with a session before any info.json carries it: a perch made before its
// info.json, a new session an info.json is rewritten to carry, one emptied meanwhile. Until the
// registration, hooks find no one and deliver to an unreadable info.json is refused; the first
// check after it gets everything that waited, inbox files left meanwhile included.
TEST(history_model, hooks_ahead_of_a_registration_find_no_one_until_it_completes) {
    operation emptied = op(op_kind::new_session, 0);
    emptied.variant = 4;
    ASSERT_TRUE(empties_info(emptied));
    operation kept = op(op_kind::new_session, 1);
    kept.variant = 1;
    ASSERT_FALSE(empties_info(kept));
    const struct {
        const char* what;
        std::vector<operation> start; // leaves agent `agent` registering
        unsigned agent;
        bool takes_deliveries;                  // while registering
        std::vector<std::string> waiting_after; // once registered, after one deliver
    } rows[] = {
        {"a perch made first", {op(op_kind::make_perch)}, 2, false, {"after", "left"}},
        {"a new session, info.json kept",
         {deliver(1, "a", "before"), kept},
         1,
         true,
         {"before", "during", "after", "left"}},
        {"a new session, info.json emptied",
         {deliver(0, "a", "before"), emptied},
         0,
         false,
         {"before", "after", "left"}},
    };
    for (const auto& row : rows) {
        model_state state = after(row.start);
        const agent_state& agent = state.agents.at(row.agent);
        ASSERT_FALSE(agent.found()) << row.what;
        EXPECT_EQ(agent.takes_deliveries(), row.takes_deliveries) << row.what;
        const std::string session = agent.session;
        for (const auto& other : state.agents) {
            EXPECT_NE(other.registered_session, session) << row.what << ": " << other.name;
        }

        const std::vector<operation> registering = {
            deliver(row.agent, "a", "during"), drop(row.agent, base_time, "left"),
            op(op_kind::write_info, row.agent), deliver(row.agent, "a", "after")};
        const expectation to_deliver = expected(state, registering[0]);
        EXPECT_EQ(to_deliver.found, row.takes_deliveries) << row.what;
        for (const char* event : {"", R"("UserPromptSubmit")"}) {
            const expectation missed = expected(state, check_on(row.agent, event));
            EXPECT_FALSE(missed.found) << row.what;
            EXPECT_FALSE(missed.hands_over) << row.what;
            EXPECT_TRUE(missed.waiting.empty()) << row.what;
            EXPECT_EQ(missed.session, session) << row.what;
        }
        EXPECT_FALSE(expected(state, op(op_kind::idle, row.agent)).found) << row.what;

        std::size_t step = row.start.size();
        for (const auto& o : registering) {
            ASSERT_TRUE(acts(state, o)) << row.what << ": step " << step;
            state = next_state(state, o, step++);
        }
        const agent_state& registered = state.agents.at(row.agent);
        EXPECT_TRUE(registered.found()) << row.what;
        EXPECT_EQ(registered.session, session) << row.what;
        EXPECT_FALSE(acts(state, op(op_kind::write_info, row.agent))) << row.what;
        const expectation first = expected(state, check_on(row.agent, ""));
        EXPECT_TRUE(first.found && first.hands_over) << row.what;
        std::vector<std::string> offered;
        for (const auto& m : first.waiting) {
            offered.push_back(m.body);
        }
        EXPECT_EQ(offered, row.waiting_after) << row.what;
    }

    // A perch can be made only while there is room for one more agent.
    const model_state full = after({op(op_kind::make_perch), op(op_kind::register_agent)});
    EXPECT_FALSE(acts(full, op(op_kind::make_perch)));
    EXPECT_FALSE(acts(full, op(op_kind::new_session, 4)));
    EXPECT_FALSE(acts(initial_state(), op(op_kind::write_info, 0)));
    // A move writes both info.json files, so it completes a registration under way.
    const model_state moved = after({op(op_kind::make_perch), op(op_kind::move_session, 2, 0)});
    EXPECT_TRUE(moved.agents[2].found());
    EXPECT_TRUE(moved.agents[0].found());
}

// The report says what a run explored: only what the replay performed counts (an operation
// that did not act, or one after the divergence, is no step), agents added up over histories.
TEST(history_tally, counts_what_each_replay_performed) {
    operation kept = op(op_kind::new_session, 1);
    kept.variant = 1;
    hook_chain::history::history h;
    h.ops = {op(op_kind::make_perch),     // 0: agent 2, not registered yet
             check_on(2, ""),             // 1: finds no one
             deliver(2, "a", "refused"),  // 2: a tool run, refused
             op(op_kind::write_info, 2),  // 3: a late registration
             op(op_kind::write_info, 2),  // 4: acts not: already found
             kept,                        // 5: agent 1's host starts a new session
             op(op_kind::idle, 1),        // 6: finds no one
             op(op_kind::register_agent), // 7: agent 3
             check_on(3, ""),             // 8: after the divergence
             op(op_kind::write_info, 1)}; // 9: after the divergence
    std::vector<bool> acted(h.ops.size(), true);
    acted[4] = false;
    acted[8] = acted[9] = false;
    tally t = tally_of(h, acted);
    EXPECT_EQ(t, (tally{.histories = 1,
                        .steps = 7,
                        .tool_runs = 3,
                        .agents = 4,
                        .added = 2,
                        .late = 1,
                        .unfound = 2}));
    // A replay that marks an operation acted which the model says cannot act counts it not.
    acted[4] = true;
    EXPECT_EQ(tally_of(h, acted), t);
    t += tally_of(hook_chain::history::history{}, {});
    EXPECT_EQ(describe(t), "2 histories, 7 steps, 3 tool runs, 6 agents (2 registered "
                           "mid-history), 1 registration after the host's hooks ran (2 hooks for "
                           "a session no info.json carried yet)");
}

TEST(history_model, a_moved_session_goes_with_it_and_every_new_session_is_fresh) {
    model_state state = initial_state();
    EXPECT_EQ(identities(state), (std::vector<agent_identity>{{"h0-agent", session_name(0)},
                                                              {"h1-agent", session_name(1)}}));
    state = next_state(state, op(op_kind::move_session, 0, 1), 0);
    state = next_state(state, op(op_kind::register_agent), 1);
    EXPECT_EQ(identities(state), (std::vector<agent_identity>{{"h0-agent", session_name(2)},
                                                              {"h1-agent", session_name(0)},
                                                              {"h2-agent", session_name(3)}}));
}

// A check may page: any non-empty prefix of what waits, in order, under the right event, is a
// hand-over the model follows; anything else is a divergence that says what it expected.
TEST(history_judge, a_check_may_hand_over_any_prefix_of_what_waits_and_nothing_else) {
    const model_state state =
        after({deliver(0, "a", "one"), deliver(0, "b", "two"), drop(0, base_time, "three")});
    const expectation want = expected(state, check_on(0, ""));
    const std::vector<waiting_message> all(want.waiting.begin(), want.waiting.end());
    ASSERT_EQ(all.size(), 3u);

    for (std::size_t n = 1; n <= all.size(); ++n) {
        const verdict v = judge_run(
            want,
            seen(printed({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)}), false));
        EXPECT_FALSE(v.problem.has_value()) << n << ": " << v.problem->got;
        EXPECT_EQ(v.handed_over, n);
    }

    const struct {
        const char* what;
        HookResult result;
    } wrong[] = {
        {"out of order", printed({all[1], all[0]})},
        {"a message skipped", printed({all[0], all[2]})},
        {"a sender changed", printed({{"z", "one"}})},
        {"another event", printed({all[0]}, "SessionStart")},
        {"nothing", {"", "", {0, 0}}},
    };
    for (const auto& row : wrong) {
        const verdict v = judge_run(want, seen(row.result, false));
        ASSERT_TRUE(v.problem.has_value()) << row.what;
        EXPECT_TRUE(v.problem->expected.starts_with(
            "hook-check for h0-agent on a payload without an event hands over these messages in "
            "this order"))
            << row.what << ": " << v.problem->expected;
        EXPECT_NE(v.problem->expected.find("\"three\""), std::string::npos) << row.what;
    }
}

TEST(history_judge, each_run_is_held_to_what_its_command_promises) {
    const model_state state = after({deliver(0, "a", "one")});
    const expectation to_deliver = expected(state, deliver(0, "a", "two"));
    const expectation on_stop = expected(state, check_on(0, R"("Stop")"));
    const expectation nothing_waits = expected(state, check_on(1, ""));
    const expectation idle = expected(state, op(op_kind::idle));
    const HookResult failed{"", "vesk: no spool", {1, 0}};
    const HookResult blank{" \n", "", {0, 0}};
    const struct {
        const char* what;
        const expectation& want;
        observed_run run;
        std::string expected; // empty: no divergence
    } rows[] = {
        {"deliver failed", to_deliver, seen(failed, false), "deliver to h0-agent exits 0"},
        {"deliver", to_deliver, seen(blank, false), ""},
        {"check on Stop printed", on_stop, seen(printed({{"a", "one"}}), false),
         "hook-check for h0-agent on the event \"Stop\", which hands nothing over prints "
         "nothing"},
        {"check on Stop", on_stop, seen(blank, false), ""},
        {"check with nothing waiting printed", nothing_waits, seen(printed({{"a", "one"}}), false),
         "hook-check for h1-agent with nothing waiting prints nothing"},
        {"check kept .idle-ready", on_stop, seen(blank, true),
         "hook-check for h0-agent removes .idle-ready (the agent is busy)"},
        {"check printed what a host cannot read", nothing_waits,
         seen({"{\"hookSpecificOutput\":", "", {0, 0}}, false),
         "hook-check for h1-agent prints output a host can read"},
        {"idle printed", idle, seen({"x", "", {0, 0}}, true),
         "hook-idle for h0-agent prints nothing"},
        {"idle without its marker", idle, seen(blank, false),
         "hook-idle for h0-agent creates .idle-ready"},
        {"idle", idle, seen(blank, true), ""},
    };
    for (const auto& row : rows) {
        const verdict v = judge_run(row.want, row.run);
        EXPECT_EQ(v.problem ? v.problem->expected : std::string(), row.expected) << row.what;
    }

    // A run that failed is judged on its exit alone: its perch, and the marker in it, may be
    // gone, so the marker is not looked at.
    bool looked = false;
    const verdict v = judge_run(on_stop, {failed, [&looked] { return looked = true; }});
    ASSERT_TRUE(v.problem.has_value());
    EXPECT_EQ(v.problem->got, "exit 1, stderr: \"vesk: no spool\"");
    EXPECT_FALSE(looked);
}

// Hooks for a session no info.json carries yet find no one: they print nothing, whatever waits
// for the agent about to register (the marker is not looked at: no agent is busy or idle); deliver
// to an agent without a readable info.json must be refused.
TEST(history_judge, hooks_that_find_no_one_print_nothing_and_deliver_there_is_refused) {
    operation emptied = op(op_kind::new_session, 0);
    emptied.variant = 0;
    const model_state state = after({deliver(0, "a", "one"), emptied});
    const expectation check = expected(state, check_on(0, ""));
    const expectation idle = expected(state, op(op_kind::idle, 0));
    const expectation refused = expected(state, deliver(0, "a", "two"));
    const HookResult blank{"", "vesk: no agent has that session", {0, 0}};
    const HookResult failed{"", "vesk: no such agent", {1, 0}};
    const HookResult killed{"", "", {-1, 9}};
    const struct {
        const char* what;
        const expectation& want;
        HookResult result;
        std::string expected; // empty: no divergence
        std::string got;
    } rows[] = {
        {"check prints nothing", check, blank, "", ""},
        {"idle prints nothing", idle, blank, "", ""},
        {"check hands over", check, printed({{"a", "one"}}),
         "hook-check for the session " + state.agents[0].session +
             ", which no info.json carries yet (h0-agent has not registered it) finds no agent "
             "and prints nothing",
         "it printed "},
        {"check exits 1", check, failed,
         "hook-check for the session " + state.agents[0].session +
             ", which no info.json carries yet (h0-agent has not registered it) exits 0",
         "exit 1"},
        {"deliver refused", refused, failed, "", ""},
        {"deliver stored",
         refused,
         {"", "", {0, 0}},
         "deliver to h0-agent, whose perch holds no readable info.json, refuses: it exits "
         "non-zero",
         "exit 0"},
        {"deliver killed", refused, killed,
         "deliver to h0-agent, whose perch holds no readable info.json, refuses: it exits "
         "non-zero",
         "killed by SIGKILL"},
    };
    for (const auto& row : rows) {
        bool looked = false;
        const verdict v = judge_run(row.want, {row.result, [&looked] { return looked = true; }});
        EXPECT_EQ(v.problem ? v.problem->expected : std::string(), row.expected) << row.what;
        if (v.problem) {
            EXPECT_TRUE(v.problem->got.starts_with(row.got)) << row.what << ": " << v.problem->got;
        }
        EXPECT_EQ(v.handed_over, 0u) << row.what;
        EXPECT_FALSE(looked) << row.what;
    }
}

// A divergence names each message by what became of it: marked or removed but never printed
// (lost), printed again after a hand-over (repeated), pending without its marker.
TEST(history_judge, messages_away_from_the_model_are_named_lost_repeated_or_unmarked) {
    const model_state state = after({deliver(0, "a", "one"), deliver(0, "a", "two"),
                                     drop(0, base_time, "three"), deliver(1, "b", "four")});
    const std::string inbox_file = state.agents[0].inbox.at(0).name;
    // Everything where the model has it: rows pending, the inbox file there, markers raised.
    const auto as_modelled = [&] {
        std::vector<agent_files> files(2);
        files[0].rows = {{{"a", "one"}, false}, {{"a", "two"}, false}};
        files[0].inbox = {inbox_file};
        files[0].marker = true;
        files[1].rows = {{{"old", "handed over before"}, true}, {{"b", "four"}, false}};
        files[1].marker = true;
        return files;
    };
    const std::vector<handed_message> handed = {{1, 3, {"old", "handed over before"}}};
    const auto lost = [](const std::string& body, const std::string& sender, char agent,
                         const std::string& how) {
        return "lost: \"" + body + "\" from \"" + sender + "\" for h" + agent + "-agent: " + how;
    };
    struct row {
        const char* what;
        std::function<void(std::vector<agent_files>&)> change;
        std::optional<std::size_t> checked;
        std::vector<waiting_message> printed;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {"as modelled", [](auto&) {}, std::nullopt, {}, {}},
        {"a row marked, never printed",
         [](auto& f) { f[0].rows[1].second = true; },
         std::nullopt,
         {},
         {lost("two", "a", '0', "delivered (its spool row is marked), but no check printed it")}},
        {"a row marked and printed by the diverging check",
         [](auto& f) { f[0].rows[0].second = true; },
         0,
         {{"a", "one"}},
         {}},
        {"a row gone",
         [](auto& f) { f[1].rows.pop_back(); },
         std::nullopt,
         {},
         {lost("four", "b", '1', "its spool row is gone, and no check printed it")}},
        {"an inbox file removed",
         [](auto& f) { f[0].inbox.clear(); },
         std::nullopt,
         {},
         {lost("three", "inbox-sender", '0',
               "its inbox file " + inbox_file + " was removed, but no check printed it")}},
        {"no marker",
         [](auto& f) { f[0].marker = false; },
         std::nullopt,
         {},
         {"no marker: \"one\" from \"a\" for h0-agent is pending, but .has-messages is absent",
          "no marker: \"two\" from \"a\" for h0-agent is pending, but .has-messages is absent",
          "no marker: \"three\" from \"inbox-sender\" for h0-agent is pending, but .has-messages "
          "is absent"}},
        {"printed again",
         [](auto&) {},
         1,
         {{"old", "handed over before"}, {"b", "four"}},
         {"repeated: \"handed over before\" from \"old\" for h1-agent: printed again, after step "
          "3 handed it over"}},
        {"a spool that cannot be read says nothing of its rows",
         [](auto& f) {
             f[0].rows.clear();
             f[0].spool_problem = "file is not a database";
         },
         std::nullopt,
         {},
         {}},
    };
    for (const auto& r : rows) {
        std::vector<agent_files> files = as_modelled();
        r.change(files);
        EXPECT_EQ(message_states(state, files, handed, r.checked, r.printed), r.lines) << r.what;
    }
}

TEST(history_judge, a_marker_is_raised_exactly_while_a_message_waits) {
    const model_state state = after({deliver(0, "a", "one")});
    EXPECT_FALSE(judge_markers(state, {true, false}).has_value());
    const auto missing = judge_markers(state, {false, false});
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->expected.starts_with("h0-agent's .has-messages raised: 1 messages wait"))
        << missing->expected;
    EXPECT_EQ(missing->got, "h0-agent's .has-messages is absent");
    const auto stale = judge_markers(state, {true, true});
    ASSERT_TRUE(stale.has_value());
    EXPECT_EQ(stale->expected, "h1-agent's .has-messages absent: no message waits");
}
