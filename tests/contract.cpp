// The contract profile: the promises a host and an agent rely on that the seven cases of the
// suite cannot see, one case per promise, judged by what a host parses out of the output and
// never by one tool's spelling of it.
#include "contract_inputs.hpp"
#include "support/check.hpp"
#include "support/host_output.hpp"
#include "support/inbox.hpp"
#include "support/runner.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

// The event a host sends before each prompt; the tool hands messages over on it.
constexpr std::string_view prompt_event = "UserPromptSubmit";

std::string event_payload(std::string_view session, std::string_view event) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session;
    payload["hook_event_name"] = event;
    return payload.dump();
}

HookResult check_on(const fs::path& home, std::string_view session,
                    std::string_view event = prompt_event) {
    return run_hook(home, session, "hook-check", event_payload(session, event));
}

HookResult deliver(const fs::path& home, std::string_view agent, std::string_view sender,
                   std::string_view body) {
    // As in the seven cases: the caller's own session never reaches deliver.
    child_command command = tool_command(home);
    command.unset_env("VESK_SESSION_ID")
        .arg("deliver")
        .arg(std::string(agent))
        .arg(std::string(sender));
    return run_tool(command, body, {"deliver failed", "deliver failed"});
}

// Queues a message through the tool's own deliver; the promise under test is not deliver's.
void deliver_ok(const fs::path& home, std::string_view agent, std::string_view sender,
                std::string_view body, std::string_view promise) {
    const HookResult d = deliver(home, agent, sender, body);
    check_eq(d.exit_code, 0,
             std::string(promise) + ": deliver to " + std::string(agent) +
                 " should exit 0 (the case needs the message queued), stderr: " + d.stderr_text);
}

// What the host reads from a hook-check; a hook-check that fails or prints what a host cannot
// parse breaks the case's promise as well, and says why.
host_output read_check(const HookResult& r, std::string_view promise) {
    check_eq(r.exit_code, 0, std::string(promise) + ": hook-check should exit 0");
    try {
        return parse_host_output(r.stdout_text);
    } catch (const host_output_error& error) {
        fail(std::string(promise) + ": the host cannot read hook-check's output: " + error.what() +
             ", got: " + r.stdout_text);
    }
}

// The index in `bodies` of the body `m` carries, or -1.
int body_index(const host_message& m, const std::vector<std::string>& bodies) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        if (carries(m, bodies[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The host parses the output of every event it shows: one JSON object naming that event, whose
// context is a vesk_messages document with one element per message.
void host_can_read_check_output() {
    constexpr std::string_view promise = "the host can read the output";
    SandboxHome home = setup_home();
    const struct {
        std::string_view event, agent, session;
    } rows[] = {
        {"UserPromptSubmit", "read-prompt-agent", "test-session-read-101"},
        {"SessionStart", "read-start-agent", "test-session-read-102"},
        {"PostToolUse", "read-tool-agent", "test-session-read-103"},
    };
    const std::vector<std::string> bodies = {"first line\nsecond line\n\nlast line",
                                             "tab\tseparated, \"quoted\" and \\backslashed\\",
                                             "plain words"};
    for (const auto& row : rows) {
        create_perch(home.path(), row.agent, row.session);
        for (const auto& body : bodies) {
            deliver_ok(home.path(), row.agent, "reader", body, promise);
        }
        const HookResult r = check_on(home.path(), row.session, row.event);
        const host_output out = read_check(r, promise);
        const std::string seen = "; parsed: " + describe(out) + "\ngot: " + r.stdout_text;
        const std::string on = " (event " + std::string(row.event) + ")";
        check(!out.blank, std::string(promise) + ": hook-check printed nothing with " +
                              std::to_string(bodies.size()) + " messages waiting" + on);
        check(out.event == row.event, std::string(promise) + ": hookEventName should be " +
                                          json_quoted(row.event) + ", the payload's event, got " +
                                          json_quoted(out.event) + seen);
        check(out.root == "vesk_messages",
              std::string(promise) + ": additionalContext's root should be vesk_messages, got " +
                  json_quoted(out.root) + on + seen);
        check(out.messages.size() == bodies.size(),
              std::string(promise) + ": vesk_messages should hold one element per message, " +
                  std::to_string(bodies.size()) + ", got " + std::to_string(out.messages.size()) +
                  on + seen);
    }

    // Nothing waiting: blank is the answer a host expects, and at worst an empty wrapper.
    create_perch(home.path(), "read-empty-agent", "test-session-read-104");
    const host_output empty = read_check(check_on(home.path(), "test-session-read-104"), promise);
    check(empty.messages.empty(),
          std::string(promise) +
              ": hook-check with nothing waiting printed messages; parsed: " + describe(empty));
}

// Every body and every sender comes back as it was sent, however the tool escapes it, and no
// body can close the wrapper or a message and forge one of its own.
void bodies_and_senders_arrive_intact() {
    constexpr std::string_view promise = "bodies and senders come back intact";
    SandboxHome home = setup_home();
    create_perch(home.path(), "intact-agent", "test-session-intact-201");
    const auto& rows = contract_inputs::intact_messages;
    for (const auto& row : rows) {
        deliver_ok(home.path(), "intact-agent", row.sender, row.body, promise);
    }

    const HookResult r = check_on(home.path(), "test-session-intact-201");
    const host_output out = read_check(r, promise);
    const std::string seen = "; parsed: " + describe(out) + "\ngot: " + r.stdout_text;
    check(out.stray.empty(), std::string(promise) + ": text outside any message" + seen);
    check(out.messages.size() == std::size(rows),
          std::string(promise) + ": one element per delivered message, " +
              std::to_string(std::size(rows)) + ", got " + std::to_string(out.messages.size()) +
              " (no body may make one of its own)" + seen);
    for (const auto& row : rows) {
        check(find_message(out, row.sender, row.body) != nullptr,
              std::string(promise) + ": no message from " + json_quoted(row.sender) +
                  " with the body " + json_quoted(row.body) + seen);
    }
}

// A drained message is never printed again, also when new ones arrive.
void messages_are_delivered_once() {
    constexpr std::string_view promise = "delivered once";
    SandboxHome home = setup_home();
    create_perch(home.path(), "once-agent", "test-session-once-301");
    const std::vector<std::string> first = {"once, first", "once, second"};
    for (const auto& body : first) {
        deliver_ok(home.path(), "once-agent", "once-sender", body, promise);
    }

    const host_output drained = read_check(check_on(home.path(), "test-session-once-301"), promise);
    for (const auto& body : first) {
        check(find_body(drained, body) != nullptr,
              std::string(promise) + ": the first hook-check should print " + json_quoted(body) +
                  "; parsed: " + describe(drained));
    }

    const HookResult again = check_on(home.path(), "test-session-once-301");
    const host_output repeated = read_check(again, promise);
    check(repeated.blank, std::string(promise) +
                              ": a second hook-check right after the drain should print "
                              "nothing; parsed: " +
                              describe(repeated) + "\ngot: " + again.stdout_text);

    deliver_ok(home.path(), "once-agent", "once-sender", "once, third", promise);
    const host_output next = read_check(check_on(home.path(), "test-session-once-301"), promise);
    check(next.messages.size() == 1 && find_body(next, "once, third"),
          std::string(promise) +
              ": after one more delivery only that message should be "
              "printed; parsed: " +
              describe(next));
}

// One agent's hook-check never prints another's messages, and those still reach their agent.
void sessions_are_isolated() {
    constexpr std::string_view promise = "sessions are isolated";
    SandboxHome home = setup_home();
    const struct {
        std::string_view agent, session, body;
    } agents[] = {
        {"isolated-a-agent", "test-session-isolated-401", "for agent a only"},
        {"isolated-b-agent", "test-session-isolated-402", "for agent b only"},
    };
    for (const auto& a : agents) {
        create_perch(home.path(), a.agent, a.session);
    }
    for (const auto& a : agents) {
        deliver_ok(home.path(), a.agent, "isolation-sender", a.body, promise);
    }

    for (const auto& a : agents) {
        const HookResult r = check_on(home.path(), a.session);
        const host_output out = read_check(r, promise);
        const std::string seen = "; parsed: " + describe(out);
        for (const auto& other : agents) {
            if (other.agent != a.agent) {
                check(r.stdout_text.find(other.body) == std::string::npos,
                      std::string(promise) + ": " + std::string(a.agent) +
                          "'s hook-check printed a message for " + std::string(other.agent) + seen);
            }
        }
        check(out.messages.size() == 1 && find_body(out, a.body),
              std::string(promise) + ": " + std::string(a.agent) +
                  "'s hook-check should print its own message " + json_quoted(a.body) +
                  " and nothing else" + seen);
    }
}

// An inbox file is printed once, with its reply-to header as the sender, and leaves the inbox.
void inbox_files_are_delivered_once() {
    constexpr std::string_view promise = "inbox files are delivered once";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "inbox-agent", "test-session-inbox-501");
    const struct {
        std::string_view sender, body;
    } files[] = {
        {"inbox-sender", "Message left in the inbox"},
        {"other-inbox-sender", "Another message file"},
    };
    for (const auto& f : files) {
        write_inbox_message(perch / "inbox", f.sender, f.body);
    }

    const HookResult r = check_on(home.path(), "test-session-inbox-501");
    const host_output out = read_check(r, promise);
    for (const auto& f : files) {
        check(find_message(out, f.sender, f.body) != nullptr,
              std::string(promise) + ": the inbox file " + json_quoted(f.body) +
                  " should be printed with its reply-to sender " + json_quoted(f.sender) +
                  "; parsed: " + describe(out));
    }
    check_eq(count_msg_entries(perch / "inbox"), std::size_t{0},
             std::string(promise) + ": printed inbox files should leave the inbox");

    const HookResult again = check_on(home.path(), "test-session-inbox-501");
    const host_output repeated = read_check(again, promise);
    check(repeated.blank, std::string(promise) +
                              ": the next hook-check should print nothing; "
                              "parsed: " +
                              describe(repeated) + "\ngot: " + again.stdout_text);
}

// hook-idle marks the agent idle and nothing else: what waited before it waits after it.
void hook_idle_consumes_nothing() {
    constexpr std::string_view promise = "hook-idle consumes nothing";
    SandboxHome home = setup_home();
    create_perch(home.path(), "idle-keeps-agent", "test-session-keep-601");
    deliver_ok(home.path(), "idle-keeps-agent", "patient-sender", "waiting through hook-idle",
               promise);

    const HookResult idle = run_hook(home.path(), "test-session-keep-601", "hook-idle",
                                     event_payload("test-session-keep-601", "Stop"));
    check_eq(idle.exit_code, 0, std::string(promise) + ": hook-idle should exit 0");
    const host_output out = read_check(check_on(home.path(), "test-session-keep-601"), promise);
    check(find_body(out, "waiting through hook-idle") != nullptr,
          std::string(promise) +
              ": the message pending before hook-idle should be printed by "
              "the next hook-check; parsed: " +
              describe(out));
}

// Within one agent's spool, messages come out in the order they went in.
void messages_arrive_oldest_first() {
    constexpr std::string_view promise = "oldest first";
    SandboxHome home = setup_home();
    create_perch(home.path(), "order-agent", "test-session-order-701");
    const std::vector<std::string> bodies = {"sent first", "sent second", "sent third",
                                             "sent fourth"};
    for (const auto& body : bodies) {
        deliver_ok(home.path(), "order-agent", "order-sender", body, promise);
    }

    const host_output out = read_check(check_on(home.path(), "test-session-order-701"), promise);
    std::vector<int> order;
    std::string shown;
    for (const auto& m : out.messages) {
        order.push_back(body_index(m, bodies));
        shown +=
            (shown.empty() ? "" : ", ") +
            (order.back() < 0 ? std::string("?") : bodies[static_cast<std::size_t>(order.back())]);
    }
    check(order == std::vector<int>{0, 1, 2, 3},
          std::string(promise) +
              ": messages should be printed in the order they were "
              "delivered (sent first ... sent fourth), got: " +
              shown + "; parsed: " + describe(out));
}

// Files below `root` with their size and modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        files[it->path().lexically_relative(root).string()] =
            std::to_string(info.st_size) + " bytes, modified " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return files;
}

std::string changes(const std::map<std::string, std::string>& before,
                    const std::map<std::string, std::string>& after) {
    std::string text;
    for (const auto& [path, state] : after) {
        const auto was = before.find(path);
        if (was == before.end()) {
            text += "\n    new: " + path;
        } else if (was->second != state) {
            text += "\n    changed: " + path;
        }
    }
    for (const auto& [path, state] : before) {
        if (!after.contains(path)) {
            text += "\n    removed: " + path;
        }
    }
    return text;
}

// An agent name is one safe path component. The names below each lead to a folder that looks
// like a perch (create_perch joins the name as it is), so a tool that only checks for info.json
// would write there.
void deliver_refuses_unsafe_agent_names() {
    constexpr std::string_view promise = "deliver refuses unsafe agent names";
    SandboxHome home = setup_home();
    create_perch(home.path(), "safe-agent", "test-session-unsafe-801");
    const std::string_view names[] = {"../x", "a/b", ".hidden", "..", ""};
    for (const auto name : names) {
        create_perch(home.path(), name, "test-session-unsafe-802");
    }

    const fs::path data_home = home.path() / ".zop";
    for (const auto name : names) {
        const auto before = snapshot(data_home);
        const HookResult d = deliver(home.path(), name, "intruder", "must never be stored");
        check(d.exit_code != 0, std::string(promise) + ": deliver to " + json_quoted(name) +
                                    " should fail, got exit " + std::to_string(d.exit_code));
        const std::string changed = changes(before, snapshot(data_home));
        check(changed.empty(), std::string(promise) + ": deliver to " + json_quoted(name) +
                                   " wrote into the data home:" + changed);
    }
}

// A hook must never break the host, whatever the host sends: exit 0, and print nothing or one
// JSON object. A message waits, so a hook that falls back on VESK_SESSION_ID has something to
// print.
void hooks_survive_bad_payloads() {
    constexpr std::string_view promise = "hooks survive bad payloads";
    SandboxHome home = setup_home();
    create_perch(home.path(), "payload-agent", "test-session-payload-901");
    const auto& payloads = contract_inputs::bad_payloads;
    deliver_ok(home.path(), "payload-agent", "payload-sender", "waiting for any hook", promise);
    for (const std::string_view word : {"hook-check", "hook-idle"}) {
        for (const auto payload : payloads) {
            const HookResult r = run_hook(home.path(), "test-session-payload-901", word, payload);
            const std::string what = std::string(promise) + ": " + std::string(word) +
                                     " with the payload " + json_quoted(payload);
            check_eq(r.exit_code, 0, what + " should exit 0, stderr: " + r.stderr_text);
            const std::string problem = json_object_problem(r.stdout_text);
            check(problem.empty(), what + " should print nothing or one JSON object: " + problem +
                                       ", got: " + r.stdout_text);
        }
    }
}

// Sorted by name: the order of the listing and of a run with one thread.
constexpr std::array CaseRegistry{
    test_case{"bodies_and_senders_arrive_intact", bodies_and_senders_arrive_intact},
    test_case{"deliver_refuses_unsafe_agent_names", deliver_refuses_unsafe_agent_names},
    test_case{"hook_idle_consumes_nothing", hook_idle_consumes_nothing},
    test_case{"hooks_survive_bad_payloads", hooks_survive_bad_payloads},
    test_case{"host_can_read_check_output", host_can_read_check_output},
    test_case{"inbox_files_are_delivered_once", inbox_files_are_delivered_once},
    test_case{"messages_are_delivered_once", messages_are_delivered_once},
    test_case{"messages_arrive_oldest_first", messages_arrive_oldest_first},
    test_case{"sessions_are_isolated", sessions_are_isolated},
};
static_assert(sorted_by_name(CaseRegistry), "the case registry must stay sorted by name");

} // namespace

int main(int argc, char** argv) {
    return run_suite(CaseRegistry, argc, argv, "hook_chain_contract",
                     "the contract profile of the vesk tool: one case per promise a hook host\n"
                     "relies on, each named in CONTRACT.md.");
}
