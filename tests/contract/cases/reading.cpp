// What a host parses out of the output: one JSON object and well-formed XML whatever the bodies,
// every sender and body as it was sent, and hooks that survive whatever payload the host sends.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "contract/inputs.hpp"
#include "support/check.hpp"
#include "support/host_output.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/tool.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain::contract {

// The host reads every output of an event that shows context: one JSON object naming that
// event, whose context is a vesk_messages document with one <message from=...> element per
// message and nothing else. A payload without an event is a prompt.
void host_can_read_check_output() {
    SandboxHome home = setup_home();
    const struct {
        std::string_view event, agent, session, expected;
    } rows[] = {
        {"UserPromptSubmit", "read-prompt-agent", "test-session-read-101", "UserPromptSubmit"},
        {"SessionStart", "read-start-agent", "test-session-read-102", "SessionStart"},
        {"PostToolUse", "read-tool-agent", "test-session-read-103", "PostToolUse"},
        {"", "read-no-event-agent", "test-session-read-105", "UserPromptSubmit"},
    };
    const std::vector<std::string> bodies = {"first line\nsecond line\n\nlast line",
                                             "tab\tseparated, \"quoted\" and \\backslashed\\",
                                             "plain words"};
    for (const auto& row : rows) {
        const agent_handle agent(home, std::string(row.agent), std::string(row.session));
        for (const auto& body : bodies) {
            agent.deliver("reader", body);
        }
        agent.drop_inbox_file("1700000000000000000-1.msg", "inbox-reader", "from the inbox");
        const std::string on = row.event.empty() ? std::string(" (payload without an event)")
                                                 : " (event " + std::string(row.event) + ")";
        std::size_t count = 0;
        for (int checks = 0; checks <= 4 && count <= bodies.size(); ++checks) {
            const std::string payload = row.event.empty()
                                            ? check_payload(agent.session())
                                            : hook_payload(agent.session(), row.event);
            const HookResult r = agent.hook("hook-check", payload);
            const host_output out = read_check(r);
            if (out.blank) {
                check(count > 0, "hook-check printed nothing with " +
                                     std::to_string(bodies.size() + 1) + " messages waiting" + on);
                break;
            }
            const std::string seen = "; parsed: " + describe(out) + "\ngot: " + r.stdout_text;
            check(out.event == row.expected, "hookEventName should be " +
                                                 json_quoted(row.expected) + on + ", got " +
                                                 json_quoted(out.event) + seen);
            const std::string problem = shape_problem(out);
            check(problem.empty(), "a host cannot count the messages" + on + ": " + problem + seen);
            check(!out.messages.empty(), "an output with no message should be blank" + on + seen);
            count += out.messages.size();
        }
        check(count == bodies.size() + 1,
              "the outputs should hold one <message> per waiting message, " +
                  std::to_string(bodies.size() + 1) + ", got " + std::to_string(count) + on);
    }

    // Nothing waiting: nothing printed.
    const agent_handle empty_agent(home, "read-empty-agent", "test-session-read-104");
    const HookResult r = empty_agent.check();
    const host_output empty = read_check(r);
    check(empty.blank,
          "hook-check with nothing waiting should print nothing, got: " + r.stdout_text);
}

// Every body and every sender comes back as it was sent, however the tool escapes it, and no
// body can close the wrapper or a message and forge one of its own. Characters XML cannot carry
// come back as CONTRACT.md maps them.
void bodies_and_senders_arrive_intact() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "intact-agent", "test-session-intact-201");
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& row : inputs::intact_messages) {
        sent.emplace_back(row.sender, row.body);
    }
    for (const std::size_t size : inputs::large_body_sizes) {
        sent.emplace_back("large-" + std::to_string(size), inputs::large_body(size));
    }
    for (const auto& [sender, body] : sent) {
        agent.deliver(sender, body);
    }

    const hand_over all = hand_over_all(agent, sent.size());
    for (const auto& out : all.outputs) {
        check(out.stray.empty(), "text outside any message; parsed:" + all.shown);
    }
    check(all.messages.size() == sent.size(),
          "one message per delivery, " + std::to_string(sent.size()) + ", got " +
              std::to_string(all.messages.size()) +
              " (no body may make one of its own); parsed:" + all.shown);
    for (const auto& [sender, body] : sent) {
        const std::string want_sender = as_host_reads(sender);
        const std::string want_body = as_host_reads(body);
        if (find_message(all.messages, want_sender, want_body) != nullptr) {
            continue;
        }
        std::string near;
        if (const host_message* same_body = find_body(all.messages, want_body)) {
            near = " (that body came with the sender " +
                   json_quoted(same_body->sender().value_or("")) + ")";
        } else {
            for (const auto& m : all.messages) {
                if (m.sender() == want_sender) {
                    near =
                        " (that sender came with the body " +
                        json_quoted(m.text.size() > 300 ? m.text.substr(0, 300) + "..." : m.text) +
                        ", " + std::to_string(m.text.size()) + " bytes against " +
                        std::to_string(want_body.size()) + ")";
                }
            }
        }
        fail("no message from " + json_quoted(want_sender) + " with the body " +
             json_quoted(want_body.size() > 300 ? want_body.substr(0, 300) + "..." : want_body) +
             near + "; parsed:" + all.shown);
    }
}

// A hook must never break the host, whatever the host sends: exit 0, and print nothing or one
// JSON object. A message waits, so a hook that falls back on VESK_SESSION_ID has something to
// print.
void hooks_survive_bad_payloads() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "payload-agent", "test-session-payload-901");
    agent.deliver("payload-sender", "waiting for any hook");
    for (const std::string_view word : {"hook-check", "hook-idle"}) {
        for (const auto payload : inputs::bad_payloads) {
            const HookResult r = agent.hook(word, payload);
            const std::string what =
                std::string(word) + " with the payload " + json_quoted(payload);
            check_eq(r.exit_code, 0, what + " should exit 0, stderr: " + r.stderr_text);
            const std::string problem = json_object_problem(r.stdout_text);
            check(problem.empty(), what + " should print nothing or one JSON object: " + problem +
                                       ", got: " + r.stdout_text);
        }
    }
}

// A payload is read for what it says: its event decides whether anything is handed over, its
// session (not the environment's, which here is another agent's) whose messages. What cannot be
// read, or names no usable session, hands over and consumes nothing.
void payloads_are_read_for_what_they_say() {
    SandboxHome home = setup_home();
    const agent_handle env_agent(home, "payload-env-agent", "test-session-payload-2511");
    const agent_handle own(home, "payload-own-agent", "test-session-payload-2512");
    const std::string env_body = "for the environment's session only";
    const std::string own_body = "for the payload's session";
    env_agent.deliver("payload-sender", env_body);
    own.deliver("payload-sender", own_body);
    const auto pending = [](const agent_handle& agent) {
        const spool_connection db = open_spool(agent.perch() / "spool.db");
        return count_pending(db.get());
    };
    for (const auto& row : inputs::payloads_read_as_they_say(own.session())) {
        const std::string on = " (" + row.what + ", VESK_SESSION_ID " + env_agent.session() + ")";
        const HookResult r = run_hook(home.path(), env_agent.session(), "hook-check", row.payload);
        check_eq(r.exit_code, 0, "hook-check should exit 0" + on + ", stderr: " + r.stderr_text);
        const host_output out = read_check(r);
        const std::vector<std::string> got = bodies_of(messages_in(out));
        const std::vector<std::string> want =
            row.hands ? std::vector<std::string>{own_body} : std::vector<std::string>{};
        check(got == want, "hook-check should print " + listed(want) + on + ", got " + listed(got) +
                               "; parsed: " + describe(out));
        if (row.hands) {
            check_eq(out.event, std::string(row.event), "hookEventName" + on);
            own.deliver("payload-sender", own_body);
        }
        check_eq(pending(env_agent), 1,
                 "the environment's agent's message should stay pending" + on);
        check_eq(pending(own), 1,
                 "the payload's agent's message should stay pending (or, "
                 "handed over, be the one delivered again)" +
                     on);
    }
}

} // namespace hook_chain::contract
