// The contract profile: the promises a host and an agent rely on beyond the everyday chain of
// the seven cases, one case per promise, judged by what a host parses out of the output and
// never by one tool's spelling of it. Each failure message starts with the promise's name, its
// heading in CONTRACT.md.
#include "contract_inputs.hpp"
#include "histories.hpp"
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/host_output.hpp"
#include "support/inbox.hpp"
#include "support/journal.hpp"
#include "support/runner.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/text.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace hook_chain;
namespace fs = std::filesystem;
using namespace std::string_view_literals;

namespace {

// The promises of CONTRACT.md that the cases below prove, by their stable names.
namespace promises {
constexpr std::string_view agents_found = "the-registry-finds-each-agent";
constexpr std::string_view backlogs = "backlogs-arrive-once-oldest-first";
constexpr std::string_view intact = "bodies-and-senders-arrive-intact";
constexpr std::string_view nothing_running = "commands-leave-nothing-running";
constexpr std::string_view registered_agent = "deliver-needs-a-registered-agent";
constexpr std::string_view unsafe_names = "deliver-refuses-unsafe-agent-names";
constexpr std::string_view has_messages = "has-messages-marks-waiting-messages";
constexpr std::string_view idle = "idle-hands-over-nothing";
constexpr std::string_view bad_payloads = "hooks-survive-bad-payloads";
constexpr std::string_view readable = "host-can-read-the-output";
constexpr std::string_view inbox_once = "inbox-files-are-handed-over-once";
constexpr std::string_view once = "messages-are-handed-over-once";
constexpr std::string_view oldest_first = "messages-arrive-oldest-first";
constexpr std::string_view only_msg = "only-msg-files-are-messages";
constexpr std::string_view events = "only-context-events-hand-over";
constexpr std::string_view isolated = "sessions-are-isolated";
constexpr std::string_view histories = "histories-match-the-model";
constexpr std::string_view concurrent = "concurrent-hooks-lose-and-repeat-nothing";
} // namespace promises

// A failure text that starts with the promise it breaks.
std::string said(std::string_view promise, std::string_view text) {
    return std::string(promise) + ": " + std::string(text);
}

// The event a host sends before each prompt; the tool hands messages over on it.
constexpr std::string_view prompt_event = "UserPromptSubmit";

HookResult check_on(const fs::path& home, std::string_view session,
                    std::string_view event = prompt_event) {
    return run_hook(home, session, "hook-check", hook_payload(session, event));
}

HookResult idle_on(const fs::path& home, std::string_view session) {
    return run_hook(home, session, "hook-idle", hook_payload(session, "Stop"));
}

// Queues a message through the tool's own deliver; the promise under test is not deliver's.
void deliver_ok(const fs::path& home, std::string_view agent, std::string_view sender,
                std::string_view body, std::string_view promise) {
    const HookResult d = run_deliver(home, agent, sender, body);
    check_eq(d.exit_code, 0,
             said(promise, "deliver to " + std::string(agent) +
                               " should exit 0 (the case needs the message queued), stderr: " +
                               d.stderr_text));
}

// Drops a message file into the perch's inbox as a writer does: under a temporary name first,
// renamed to `name`, then the waiting marker.
void put_inbox_file(const fs::path& perch, std::string_view name, std::string_view sender,
                    std::string_view body) {
    const fs::path file = perch / "inbox" / std::string(name);
    const fs::path part = file.string() + ".part";
    write_file(part, inbox_file_text(sender, body));
    fs::rename(part, file);
    write_file(perch / ".has-messages", "");
}

// What the host reads from a hook-check; a hook-check that fails or prints what a host cannot
// parse breaks the case's promise as well, and says why.
host_output read_check(const HookResult& r, std::string_view promise) {
    check_eq(r.exit_code, 0, said(promise, "hook-check should exit 0"));
    try {
        return parse_host_output(r.stdout_text);
    } catch (const host_output_error& error) {
        fail(said(promise, "the host cannot read hook-check's output: " +
                               std::string(error.what()) + ", got: " + r.stdout_text));
    }
}

// The messages a host takes from one output: the <message> elements and any other child that
// names a sender. The shape of the rest is the concern of host_can_read_check_output (and of
// the backlog case, for a notice) alone, so a misnamed element fails only there.
std::vector<host_message> messages_in(const host_output& out) {
    std::vector<host_message> found;
    for (const auto& m : out.messages) {
        if (m.element == "message" || m.sender()) {
            found.push_back(m);
        }
    }
    return found;
}

// What successive prompts hand over until a check brings nothing new: a tool may page a backlog
// over several checks. A message printed again is left out, as repeats are the concern of
// messages_are_delivered_once alone. Each output is kept for the cases that look at it whole.
struct hand_over {
    std::vector<host_output> outputs;
    std::vector<host_message> messages; // in the order the checks printed them
    std::string shown;                  // every output as parsed, for failure texts
};

hand_over hand_over_all(const fs::path& home, std::string_view session, std::size_t at_most,
                        std::string_view promise, std::string_view event = prompt_event) {
    hand_over all;
    for (std::size_t checks = 0;; ++checks) {
        const host_output out = read_check(check_on(home, session, event), promise);
        std::vector<host_message> found;
        for (const auto& m : messages_in(out)) {
            const bool seen =
                std::any_of(all.messages.begin(), all.messages.end(), [&](const auto& s) {
                    return s.text == m.text && s.sender() == m.sender();
                });
            if (!seen) {
                found.push_back(m);
            }
        }
        if (found.empty()) {
            return all;
        }
        if (checks == at_most) {
            fail(said(promise, "hook-check still hands messages over after " +
                                   std::to_string(at_most) + " checks, " +
                                   std::to_string(all.messages.size()) +
                                   " messages in all; last output: " + describe(out)));
        }
        all.shown += "\n  check " + std::to_string(checks + 1) + ": " + describe(out);
        all.messages.insert(all.messages.end(), found.begin(), found.end());
        all.outputs.push_back(out);
    }
}

std::vector<std::string> bodies_of(const std::vector<host_message>& messages) {
    std::vector<std::string> bodies;
    for (const auto& m : messages) {
        bodies.push_back(m.text);
    }
    return bodies;
}

// True when `a` holds the same texts as `b`, in any order: order is the concern of the two
// cases that promise it.
bool same_messages(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

std::string listed(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& t : texts) {
        text += (text.empty() ? "" : ", ") +
                (t.size() > 80 ? json_quoted(t.substr(0, 80)) + "..." : json_quoted(t));
    }
    return "[" + text + "]";
}

// The names in a folder, sorted; empty when it is gone.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The host reads every output of an event that shows context: one JSON object naming that
// event, whose context is a vesk_messages document with one <message from=...> element per
// message and nothing else. A payload without an event is a prompt.
void host_can_read_check_output() {
    constexpr auto promise = promises::readable;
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
        const fs::path perch = create_perch(home.path(), row.agent, row.session);
        for (const auto& body : bodies) {
            deliver_ok(home.path(), row.agent, "reader", body, promise);
        }
        put_inbox_file(perch, "1700000000000000000-1.msg", "inbox-reader", "from the inbox");
        const std::string on = row.event.empty() ? std::string(" (payload without an event)")
                                                 : " (event " + std::string(row.event) + ")";
        std::size_t count = 0;
        for (int checks = 0; checks <= 4 && count <= bodies.size(); ++checks) {
            const std::string payload = row.event.empty() ? check_payload(row.session)
                                                          : hook_payload(row.session, row.event);
            const HookResult r = run_hook(home.path(), row.session, "hook-check", payload);
            const host_output out = read_check(r, promise);
            if (out.blank) {
                check(count > 0, said(promise, "hook-check printed nothing with " +
                                                   std::to_string(bodies.size() + 1) +
                                                   " messages waiting" + on));
                break;
            }
            const std::string seen = "; parsed: " + describe(out) + "\ngot: " + r.stdout_text;
            check(out.event == row.expected,
                  said(promise, "hookEventName should be " + json_quoted(row.expected) + on +
                                    ", got " + json_quoted(out.event) + seen));
            const std::string problem = shape_problem(out);
            check(problem.empty(),
                  said(promise, "a host cannot count the messages" + on + ": " + problem + seen));
            check(!out.messages.empty(),
                  said(promise, "an output with no message should be blank" + on + seen));
            count += out.messages.size();
        }
        check(count == bodies.size() + 1,
              said(promise, "the outputs should hold one <message> per waiting message, " +
                                std::to_string(bodies.size() + 1) + ", got " +
                                std::to_string(count) + on));
    }

    // Nothing waiting: nothing printed.
    create_perch(home.path(), "read-empty-agent", "test-session-read-104");
    const HookResult r = check_on(home.path(), "test-session-read-104");
    const host_output empty = read_check(r, promise);
    check(empty.blank, said(promise, "hook-check with nothing waiting should print nothing, got: " +
                                         r.stdout_text));
}

// Every body and every sender comes back as it was sent, however the tool escapes it, and no
// body can close the wrapper or a message and forge one of its own. Characters XML cannot carry
// come back as CONTRACT.md maps them.
void bodies_and_senders_arrive_intact() {
    constexpr auto promise = promises::intact;
    SandboxHome home = setup_home();
    create_perch(home.path(), "intact-agent", "test-session-intact-201");
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& row : contract_inputs::intact_messages) {
        sent.emplace_back(row.sender, row.body);
    }
    for (const std::size_t size : contract_inputs::large_body_sizes) {
        sent.emplace_back("large-" + std::to_string(size), contract_inputs::large_body(size));
    }
    for (const auto& [sender, body] : sent) {
        deliver_ok(home.path(), "intact-agent", sender, body, promise);
    }

    const hand_over all =
        hand_over_all(home.path(), "test-session-intact-201", sent.size(), promise);
    for (const auto& out : all.outputs) {
        check(out.stray.empty(), said(promise, "text outside any message; parsed:" + all.shown));
    }
    check(all.messages.size() == sent.size(),
          said(promise, "one message per delivery, " + std::to_string(sent.size()) + ", got " +
                            std::to_string(all.messages.size()) +
                            " (no body may make one of its own); parsed:" + all.shown));
    for (const auto& [sender, body] : sent) {
        const std::string want_sender = as_host_reads(sender);
        const std::string want_body = as_host_reads(body);
        const bool found =
            std::any_of(all.messages.begin(), all.messages.end(), [&](const auto& m) {
                return m.sender() == want_sender && m.text == want_body;
            });
        if (found) {
            continue;
        }
        const auto same_body = std::find_if(all.messages.begin(), all.messages.end(),
                                            [&](const auto& m) { return m.text == want_body; });
        std::string near;
        if (same_body != all.messages.end()) {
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
        fail(said(promise, "no message from " + json_quoted(want_sender) + " with the body " +
                               json_quoted(want_body.size() > 300 ? want_body.substr(0, 300) + "..."
                                                                  : want_body) +
                               near + "; parsed:" + all.shown));
    }
}

// A drained message is never printed again, also when new ones arrive.
void messages_are_delivered_once() {
    constexpr auto promise = promises::once;
    SandboxHome home = setup_home();
    create_perch(home.path(), "once-agent", "test-session-once-301");
    const std::vector<std::string> first = {"once, first", "once, second"};
    for (const auto& body : first) {
        deliver_ok(home.path(), "once-agent", "once-sender", body, promise);
    }

    const hand_over drained = hand_over_all(home.path(), "test-session-once-301", 4, promise);
    check(same_messages(bodies_of(drained.messages), first),
          said(promise, "the first prompts should hand over " + listed(first) + " once, got " +
                            listed(bodies_of(drained.messages)) + "; parsed:" + drained.shown));

    const HookResult again = check_on(home.path(), "test-session-once-301");
    const host_output repeated = read_check(again, promise);
    check(repeated.blank,
          said(promise, "a hook-check right after the drain should print nothing; parsed: " +
                            describe(repeated) + "\ngot: " + again.stdout_text));

    deliver_ok(home.path(), "once-agent", "once-sender", "once, third", promise);
    const hand_over next = hand_over_all(home.path(), "test-session-once-301", 4, promise);
    check(bodies_of(next.messages) == std::vector<std::string>{"once, third"},
          said(promise, "after one more delivery only that message should be handed over, got " +
                            listed(bodies_of(next.messages)) + "; parsed:" + next.shown));
}

// One agent's hook-check never prints another's messages, and those still reach their agent.
void sessions_are_isolated() {
    constexpr auto promise = promises::isolated;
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
        const hand_over got = hand_over_all(home.path(), a.session, 4, promise);
        for (const auto& other : agents) {
            if (other.agent != a.agent) {
                check(std::none_of(got.messages.begin(), got.messages.end(),
                                   [&](const auto& m) { return m.text == other.body; }),
                      said(promise, std::string(a.agent) + "'s hook-check printed a message for " +
                                        std::string(other.agent) + "; parsed:" + got.shown));
            }
        }
        check(bodies_of(got.messages) == std::vector<std::string>{std::string(a.body)},
              said(promise, std::string(a.agent) + "'s hook-check should print its own message " +
                                json_quoted(a.body) + " and nothing else; parsed:" + got.shown));
    }
}

// An inbox file is printed once, with its reply-to header as the sender, and leaves nothing
// behind in the inbox under any name.
void inbox_files_are_delivered_once() {
    constexpr auto promise = promises::inbox_once;
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "inbox-agent", "test-session-inbox-501");
    const struct {
        std::string_view name, sender, body;
    } files[] = {
        {"1700000000000000001-7.msg", "inbox-sender", "Message left in the inbox"},
        {"1700000000000000002-7.msg", "other-inbox-sender", "Another message file"},
    };
    for (const auto& f : files) {
        put_inbox_file(perch, f.name, f.sender, f.body);
    }

    const hand_over got = hand_over_all(home.path(), "test-session-inbox-501", 4, promise);
    for (const auto& f : files) {
        check(std::count_if(
                  got.messages.begin(), got.messages.end(),
                  [&](const auto& m) { return m.sender() == f.sender && m.text == f.body; }) == 1,
              said(promise, "the inbox file " + json_quoted(f.body) +
                                " should be handed over once with its reply-to sender " +
                                json_quoted(f.sender) + "; parsed:" + got.shown));
    }
    const auto left = entries_of(perch / "inbox");
    check(left.empty(), said(promise, "handed-over inbox files should leave nothing behind in the "
                                      "inbox, found " +
                                          listed(left)));
}

// hook-idle marks the agent idle and nothing else: what waited before it waits after it.
void hook_idle_consumes_nothing() {
    constexpr auto promise = promises::idle;
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "idle-keeps-agent", "test-session-keep-601");
    deliver_ok(home.path(), "idle-keeps-agent", "patient-sender", "waiting through hook-idle",
               promise);
    put_inbox_file(perch, "1700000000000000000-6.msg", "inbox-sender", "an inbox file waits too");

    const HookResult idle = idle_on(home.path(), "test-session-keep-601");
    check_eq(idle.exit_code, 0, said(promise, "hook-idle should exit 0"));
    check(idle.stdout_text.empty(),
          said(promise, "hook-idle should print nothing, got: " + idle.stdout_text));
    const hand_over got = hand_over_all(home.path(), "test-session-keep-601", 4, promise);
    const std::vector<std::string> expected = {"waiting through hook-idle",
                                               "an inbox file waits too"};
    check(same_messages(bodies_of(got.messages), expected),
          said(promise, "the messages waiting before hook-idle should be handed over by the next "
                        "hook-check, " +
                            listed(expected) + ", got " + listed(bodies_of(got.messages)) +
                            "; parsed:" + got.shown));
}

// Spool rows in the order they were delivered, then inbox files oldest first by the time in
// their name, compared as numbers and written newest first, so neither name order nor the
// order of writing gives the right answer by chance.
void messages_arrive_oldest_first() {
    constexpr auto promise = promises::oldest_first;
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "order-agent", "test-session-order-701");
    const std::vector<std::string> spooled = {"sent first", "sent second", "sent third",
                                              "sent fourth"};
    for (const auto& body : spooled) {
        deliver_ok(home.path(), "order-agent", "order-sender", body, promise);
    }
    for (const auto& f : contract_inputs::inbox_newest_first) {
        put_inbox_file(perch, f.name, "order-sender", f.body);
    }
    std::vector<std::string> expected = spooled;
    for (auto f = std::rbegin(contract_inputs::inbox_newest_first);
         f != std::rend(contract_inputs::inbox_newest_first); ++f) {
        expected.emplace_back(f->body);
    }

    const hand_over got =
        hand_over_all(home.path(), "test-session-order-701", expected.size(), promise);
    check(bodies_of(got.messages) == expected,
          said(promise, "spool messages in the order they were delivered, then inbox files by "
                        "the time in their name: expected " +
                            listed(expected) + ", got " + listed(bodies_of(got.messages))));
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
    constexpr auto promise = promises::unsafe_names;
    SandboxHome home = setup_home();
    create_perch(home.path(), "safe-agent", "test-session-unsafe-801");
    const std::string_view names[] = {"../x", "a/b", ".hidden", "..", ""};
    for (const auto name : names) {
        create_perch(home.path(), name, "test-session-unsafe-802");
    }

    const fs::path data_home = home.path() / ".zop";
    for (const auto name : names) {
        const auto before = snapshot(data_home);
        const HookResult d = run_deliver(home.path(), name, "intruder", "must never be stored");
        check(d.exit_code != 0,
              said(promise, "deliver to " + json_quoted(name) + " should fail, got exit " +
                                std::to_string(d.exit_code)));
        const std::string changed = changes(before, snapshot(data_home));
        check(changed.empty(), said(promise, "deliver to " + json_quoted(name) +
                                                 " wrote into the data home:" + changed));
    }
}

// deliver to a safe name that is no registered agent is a failure the sender hears of, and it
// leaves the home as it was: no perch made up, no spool, no marker.
void deliver_refuses_agents_without_a_perch() {
    constexpr auto promise = promises::registered_agent;
    // A home with no data home at all: nothing may appear in it.
    {
        SandboxHome bare = setup_home();
        const auto before = snapshot(bare.path());
        const HookResult d = run_deliver(bare.path(), "nobody-agent", "sender", "to no one");
        check(d.exit_code != 0,
              said(promise, "deliver into a home with no agents should fail, got exit " +
                                std::to_string(d.exit_code)));
        check(!is_blank(d.stderr_text),
              said(promise, "deliver into a home with no agents should say why on stderr"));
        const std::string changed = changes(before, snapshot(bare.path()));
        check(changed.empty(),
              said(promise, "deliver into a home with no agents wrote into it:" + changed));
    }

    SandboxHome home = setup_home();
    create_perch(home.path(), "known-agent", "test-session-noperch-811");
    const fs::path agents = home.path() / ".zop" / "veskery";
    fs::create_directories(agents / "bare-agent" / "inbox"); // a perch without info.json
    write_file(agents / "file-agent", "a stray file, not a perch\n");
    const std::string_view names[] = {"ghost-agent", "bare-agent", "file-agent"};
    for (const auto name : names) {
        const auto before = snapshot(home.path());
        const HookResult d = run_deliver(home.path(), name, "sender", "to no registered agent");
        const std::string what = "deliver to " + json_quoted(name);
        check(d.exit_code != 0,
              said(promise, what + " should fail, got exit " + std::to_string(d.exit_code)));
        check(!is_blank(d.stderr_text), said(promise, what + " should say why on stderr"));
        const std::string changed = changes(before, snapshot(home.path()));
        check(changed.empty(), said(promise, what + " wrote into the home:" + changed));
    }
}

// A hook must never break the host, whatever the host sends: exit 0, and print nothing or one
// JSON object. A message waits, so a hook that falls back on VESK_SESSION_ID has something to
// print.
void hooks_survive_bad_payloads() {
    constexpr auto promise = promises::bad_payloads;
    SandboxHome home = setup_home();
    create_perch(home.path(), "payload-agent", "test-session-payload-901");
    const auto& payloads = contract_inputs::bad_payloads;
    deliver_ok(home.path(), "payload-agent", "payload-sender", "waiting for any hook", promise);
    for (const std::string_view word : {"hook-check", "hook-idle"}) {
        for (const auto payload : payloads) {
            const HookResult r = run_hook(home.path(), "test-session-payload-901", word, payload);
            const std::string what =
                said(promise, std::string(word) + " with the payload " + json_quoted(payload));
            check_eq(r.exit_code, 0, what + " should exit 0, stderr: " + r.stderr_text);
            const std::string problem = json_object_problem(r.stdout_text);
            check(problem.empty(), what + " should print nothing or one JSON object: " + problem +
                                       ", got: " + r.stdout_text);
        }
    }
}

// On an event whose output the host drops, a hand-over would lose the messages: hook-check
// prints nothing and consumes nothing, though the agent is busy. The next prompt gets it all.
void other_events_hand_over_nothing() {
    constexpr auto promise = promises::events;
    constexpr std::string_view session = "test-session-events-1001";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "events-agent", session);
    deliver_ok(home.path(), "events-agent", "events-sender", "waiting in the spool", promise);
    put_inbox_file(perch, "1700000000000000000-10.msg", "events-sender", "waiting in the inbox");

    for (const std::string_view event : contract_inputs::silent_events) {
        nlohmann::ordered_json payload;
        payload["session_id"] = session;
        payload["hook_event_name"] = nlohmann::ordered_json::parse(event);
        write_file(perch / ".idle-ready", "");
        const HookResult r = run_hook(home.path(), session, "hook-check", payload.dump());
        const std::string on = " on the event " + std::string(event);
        check_eq(r.exit_code, 0, said(promise, "hook-check should exit 0" + on));
        check(is_blank(r.stdout_text),
              said(promise, "hook-check should print nothing" + on + ", got: " + r.stdout_text));
        std::int64_t pending = -1;
        {
            const spool_connection db = open_spool(perch / "spool.db");
            pending = count_pending(db.get());
        }
        check_eq(pending, 1, said(promise, "the spool message should stay pending" + on));
        check_eq(count_msg_entries(perch / "inbox"), std::size_t{1},
                 said(promise, "the inbox file should stay" + on));
        check(path_exists(perch / ".has-messages"),
              said(promise, ".has-messages should stay while messages wait" + on));
        check(!path_exists(perch / ".idle-ready"),
              said(promise,
                   "hook-check should still remove .idle-ready" + on + " (the agent is busy)"));
    }

    const hand_over got = hand_over_all(home.path(), session, 4, promise);
    const std::vector<std::string> expected = {"waiting in the spool", "waiting in the inbox"};
    check(same_messages(bodies_of(got.messages), expected),
          said(promise, "the next prompt should hand over " + listed(expected) + " once, got " +
                            listed(bodies_of(got.messages)) + "; parsed:" + got.shown));
}

// A host reads a hook's output to its end: a process the hook leaves behind holding it would
// stall the host. The suite ends such processes after each run and records them.
void commands_leave_nothing_running() {
    constexpr auto promise = promises::nothing_running;
    constexpr std::string_view session = "test-session-finish-1101";
    SandboxHome home = setup_home();
    create_perch(home.path(), "finish-agent", session);
    auto check_last_run = [&](std::string_view command) {
        const case_journal* journal = current_journal();
        if (journal == nullptr || journal->runs.empty()) {
            return;
        }
        const std::string& left = journal->runs.back().leftovers;
        check(left.empty(),
              said(promise, std::string(command) +
                                " should leave nothing running when it exits; it " + left));
    };
    deliver_ok(home.path(), "finish-agent", "finish-sender", "one message", promise);
    check_last_run("deliver");
    read_check(check_on(home.path(), session), promise);
    check_last_run("hook-check handing a message over");
    read_check(check_on(home.path(), session), promise);
    check_last_run("hook-check with nothing waiting");
    check_eq(idle_on(home.path(), session).exit_code, 0, said(promise, "hook-idle should exit 0"));
    check_last_run("hook-idle");
}

// More than one output's worth: the tool may page, but every message comes exactly once, in
// order, and the marker stays raised while any waits. 1.5 MiB in 48 KiB messages, most of them
// inbox files, as a busy agent collects them.
void backlogs_arrive_once_over_checks() {
    constexpr auto promise = promises::backlogs;
    constexpr std::string_view session = "test-session-backlog-1201";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "backlog-agent", session);
    const std::string filler(48 * 1024, 'x');
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        expected.push_back("spool " + std::to_string(i) + " " + filler);
        deliver_ok(home.path(), "backlog-agent", "backlog-sender", expected.back(), promise);
    }
    for (int i = 0; i < 26; ++i) {
        expected.push_back("inbox " + std::to_string(i) + " " + filler);
        put_inbox_file(perch, std::to_string(1700000000000000000LL + i) + "-12.msg",
                       "backlog-sender", expected.back());
    }

    std::vector<std::string> seen;
    std::string shown;
    for (std::size_t checks = 1; seen.size() < expected.size(); ++checks) {
        check(checks <= expected.size(),
              said(promise, std::to_string(expected.size()) + " checks handed over " +
                                std::to_string(seen.size()) + " messages of " +
                                std::to_string(expected.size())));
        const HookResult r = check_on(home.path(), session);
        const host_output out = read_check(r, promise);
        const std::string problem = shape_problem(out);
        check(problem.empty(), said(promise, "check " + std::to_string(checks) +
                                                 ": a host cannot count the messages (a backlog "
                                                 "notice must not look like one): " +
                                                 problem + "; parsed: " + describe(out)));
        const auto found = messages_in(out);
        check(!found.empty(),
              said(promise, "check " + std::to_string(checks) + " handed nothing over while " +
                                std::to_string(expected.size() - seen.size()) +
                                " messages wait; parsed: " + describe(out)));
        shown += "\n  check " + std::to_string(checks) + ": " + std::to_string(found.size()) +
                 " messages";
        for (const auto& m : found) {
            seen.push_back(m.text);
        }
        check(seen.size() <= expected.size(),
              said(promise, "more messages handed over than were sent (" +
                                std::to_string(seen.size()) + " of " +
                                std::to_string(expected.size()) + ")" + shown));
        const bool waiting = seen.size() < expected.size();
        check(path_exists(perch / ".has-messages") == waiting,
              said(promise, "after check " + std::to_string(checks) + ", " +
                                std::to_string(expected.size() - seen.size()) +
                                " messages wait, so .has-messages should " +
                                (waiting ? "stay raised" : "be gone") + shown));
    }
    const auto first_wrong = std::mismatch(seen.begin(), seen.end(), expected.begin());
    if (first_wrong.first != seen.end()) {
        fail(said(promise, "every message once, oldest first: message " +
                               std::to_string(first_wrong.first - seen.begin() + 1) +
                               " should be " + json_quoted(first_wrong.second->substr(0, 8)) +
                               "..., got " + json_quoted(first_wrong.first->substr(0, 8)) + "..." +
                               shown));
    }
    const HookResult after = check_on(home.path(), session);
    check(is_blank(after.stdout_text),
          said(promise, "once the backlog is handed over, hook-check should print nothing, got: " +
                            clip(after.stdout_text, 300)));
}

// The agent of a session is found among many, whatever else lies in the registry, and a
// session that moves to another agent takes its messages with it.
void agents_are_found_despite_damage() {
    constexpr auto promise = promises::agents_found;
    for (const auto& row : contract_inputs::registry_damages) {
        SandboxHome home = setup_home();
        for (int i = 0; i < 8; ++i) {
            const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            const fs::path perch = create_perch(home.path(), "neighbour-" + n + "-agent",
                                                "test-session-neighbour-13" + n);
            put_inbox_file(perch, "1700000000000000000-13.msg", "sender",
                           "for neighbour " + std::to_string(i));
            if (i == 4) {
                const fs::path found =
                    create_perch(home.path(), "found-agent", contract_inputs::found_session);
                put_inbox_file(found, "1700000000000000000-13.msg", "sender",
                               "for the found agent");
            }
        }
        row.lay(home.path() / ".zop" / "veskery");
        const hand_over got =
            hand_over_all(home.path(), contract_inputs::found_session, 4, promise);
        check(bodies_of(got.messages) == std::vector<std::string>{"for the found agent"},
              said(promise, "with " + std::string(row.what) +
                                ", the session's agent should get its one message, got " +
                                listed(bodies_of(got.messages)) + "; parsed:" + got.shown));
    }

    // The host moves a session to another agent: the registration is rewritten, and a cache
    // entry written before the move must not be followed.
    SandboxHome home = setup_home();
    constexpr std::string_view moved = "test-session-moved-1302";
    constexpr std::string_view left_behind = "test-session-left-1303";
    const fs::path a = create_perch(home.path(), "mover-a-agent", moved);
    const fs::path b = create_perch(home.path(), "mover-b-agent", "test-session-before-1304");
    put_inbox_file(a, "1700000000000000000-13.msg", "sender", "for a, before the move");
    const hand_over before = hand_over_all(home.path(), moved, 4, promise);
    check(bodies_of(before.messages) == std::vector<std::string>{"for a, before the move"},
          said(promise, "before the move the session's agent should get its message, got " +
                            listed(bodies_of(before.messages))));
    const auto pid = static_cast<unsigned>(::getpid());
    write_file(a / "info.json", agent_info_text("mover-a-agent", left_behind, pid));
    write_file(b / "info.json", agent_info_text("mover-b-agent", moved, pid));
    put_inbox_file(a, "1700000000000000001-13.msg", "sender", "for a, after the move");
    put_inbox_file(b, "1700000000000000001-13.msg", "sender", "for b, after the move");
    const hand_over after = hand_over_all(home.path(), moved, 4, promise);
    check(bodies_of(after.messages) == std::vector<std::string>{"for b, after the move"},
          said(promise, "after the session moved to mover-b-agent, its check should hand over "
                        "b's message only, got " +
                            listed(bodies_of(after.messages)) + "; parsed:" + after.shown));
    const hand_over rest = hand_over_all(home.path(), left_behind, 4, promise);
    check(bodies_of(rest.messages) == std::vector<std::string>{"for a, after the move"},
          said(promise, "mover-a-agent's new session should get a's message, got " +
                            listed(bodies_of(rest.messages))));
}

// The marker says a message waits: raised by every delivery, the one after a drain included,
// and never cleared by hook-idle while anything waits.
void has_messages_marks_waiting_messages() {
    constexpr auto promise = promises::has_messages;
    constexpr std::string_view session = "test-session-marker-1401";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "marker-agent", session);
    const fs::path marker = perch / ".has-messages";
    for (const std::string_view round : {"first delivery", "delivery after a drain"}) {
        deliver_ok(home.path(), "marker-agent", "marker-sender", round, promise);
        check(path_exists(marker),
              said(promise, ".has-messages should be raised by the " + std::string(round)));
        check_eq(idle_on(home.path(), session).exit_code, 0,
                 said(promise, "hook-idle should exit 0"));
        check(path_exists(marker), said(promise, "hook-idle should leave .has-messages while "
                                                 "a message waits (after the " +
                                                     std::string(round) + ")"));
        const hand_over got = hand_over_all(home.path(), session, 4, promise);
        check(bodies_of(got.messages) == std::vector<std::string>{std::string(round)},
              said(promise, "the check should hand over the " + std::string(round) + ", got " +
                                listed(bodies_of(got.messages))));
        check(!path_exists(marker),
              said(promise, ".has-messages should be gone once nothing waits (after the " +
                                std::string(round) + ")"));
    }
}

// Only a name that ends exactly in .msg after a non-empty stem is a message; a file still being
// written (.msg.tmp) or any near miss is left as it is.
void only_msg_files_are_messages() {
    constexpr auto promise = promises::only_msg;
    constexpr std::string_view session = "test-session-names-1501";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "names-agent", session);
    const std::string_view others[] = {
        "1700000000000000001-15.msg.tmp",
        "1700000000000000002-15.MSG",
        ".msg",
        "1700000000000000003-15.msg~",
        "1700000000000000004-15.msgx",
        "1700000000000000005-15.Msg",
    };
    for (const auto name : others) {
        write_file(perch / "inbox" / std::string(name),
                   inbox_file_text("names-sender", "not a message: " + std::string(name)));
    }
    put_inbox_file(perch, "1700000000000000000-15.msg", "names-sender", "the one message");

    const hand_over got = hand_over_all(home.path(), session, 4, promise);
    check(bodies_of(got.messages) == std::vector<std::string>{"the one message"},
          said(promise, "only the file named <stem>.msg should be handed over, got " +
                            listed(bodies_of(got.messages)) + "; parsed:" + got.shown));
    for (const auto name : others) {
        const fs::path file = perch / "inbox" / std::string(name);
        check(path_exists(file),
              said(promise, "the inbox file " + json_quoted(name) +
                                " is no message and should stay; the inbox holds " +
                                listed(entries_of(perch / "inbox"))));
        check_eq(read_text_file(file),
                 inbox_file_text("names-sender", "not a message: " + std::string(name)),
                 said(promise, "the inbox file " + json_quoted(name) + " should stay as it was"));
    }
}

// Sorted by name: the order of the listing and of a run with one thread.
constexpr std::array CaseRegistry{
    test_case{"agents_are_found_despite_damage",
              agents_are_found_despite_damage,
              {},
              promises::agents_found},
    test_case{"backlogs_arrive_once_over_checks",
              backlogs_arrive_once_over_checks,
              {},
              promises::backlogs},
    test_case{
        "bodies_and_senders_arrive_intact", bodies_and_senders_arrive_intact, {}, promises::intact},
    test_case{"commands_leave_nothing_running",
              commands_leave_nothing_running,
              {},
              promises::nothing_running},
    test_case{"concurrent_use_loses_and_repeats_nothing",
              concurrent_use_loses_and_repeats_nothing,
              {},
              promises::concurrent},
    test_case{"deliver_refuses_agents_without_a_perch",
              deliver_refuses_agents_without_a_perch,
              {},
              promises::registered_agent},
    test_case{"deliver_refuses_unsafe_agent_names",
              deliver_refuses_unsafe_agent_names,
              {},
              promises::unsafe_names},
    test_case{"has_messages_marks_waiting_messages",
              has_messages_marks_waiting_messages,
              {},
              promises::has_messages},
    test_case{"histories_match_the_model", histories_match_the_model, {}, promises::histories},
    test_case{"hook_idle_consumes_nothing", hook_idle_consumes_nothing, {}, promises::idle},
    test_case{"hooks_survive_bad_payloads", hooks_survive_bad_payloads, {}, promises::bad_payloads},
    test_case{"host_can_read_check_output", host_can_read_check_output, {}, promises::readable},
    test_case{
        "inbox_files_are_delivered_once", inbox_files_are_delivered_once, {}, promises::inbox_once},
    test_case{"messages_are_delivered_once", messages_are_delivered_once, {}, promises::once},
    test_case{
        "messages_arrive_oldest_first", messages_arrive_oldest_first, {}, promises::oldest_first},
    test_case{"only_msg_files_are_messages", only_msg_files_are_messages, {}, promises::only_msg},
    test_case{
        "other_events_hand_over_nothing", other_events_hand_over_nothing, {}, promises::events},
    test_case{"sessions_are_isolated", sessions_are_isolated, {}, promises::isolated},
};
static_assert(sorted_by_name(CaseRegistry), "the case registry must stay sorted by name");
static_assert(std::none_of(CaseRegistry.begin(), CaseRegistry.end(),
                           [](const test_case& c) { return c.promise.empty(); }),
              "every case names the promise it proves");

} // namespace

int main(int argc, char** argv) {
    return run_suite(CaseRegistry, argc, argv, "hook_chain_contract",
                     "the contract profile of the vesk tool: one case per promise a hook host\n"
                     "relies on, each named in CONTRACT.md.");
}
