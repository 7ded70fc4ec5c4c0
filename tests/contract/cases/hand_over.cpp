// What a check hands over: each message once, the inbox files too and nothing else of the inbox,
// oldest first, and a backlog larger than one output over successive checks.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/home_snapshot.hpp"
#include "contract/host_view.hpp"
#include "contract/inputs.hpp"
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/host_output.hpp"
#include "support/inbox.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/text.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain::contract {

// A drained message is never printed again, also when new ones arrive.
void messages_are_delivered_once() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "once-agent", "test-session-once-301");
    const std::vector<std::string> first = {"once, first", "once, second"};
    for (const auto& body : first) {
        agent.deliver("once-sender", body);
    }

    const hand_over drained = hand_over_all(agent, 4);
    check(same_messages(bodies_of(drained.messages), first),
          "the first prompts should hand over " + listed(first) + " once, got " +
              listed(bodies_of(drained.messages)) + "; parsed:" + drained.shown);

    const HookResult again = agent.check();
    const host_output repeated = read_check(again);
    check(repeated.blank, "a hook-check right after the drain should print nothing; parsed: " +
                              describe(repeated) + "\ngot: " + again.stdout_text);

    agent.deliver("once-sender", "once, third");
    const hand_over next = hand_over_all(agent, 4);
    check(bodies_of(next.messages) == std::vector<std::string>{"once, third"},
          "after one more delivery only that message should be handed over, got " +
              listed(bodies_of(next.messages)) + "; parsed:" + next.shown);
}

// An inbox file is printed once, with its reply-to header as the sender, and leaves nothing
// behind in the inbox under any name.
void inbox_files_are_delivered_once() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "inbox-agent", "test-session-inbox-501");
    // The last is a file of 2 MiB, larger than some tools' limit for a file they will read, yet
    // one whose body deliver would take: it reaches the agent whole. Plain text, so that only its
    // size is on trial here.
    const std::string large = inputs::padding(2 * 1024 * 1024);
    const struct {
        std::string_view name, sender, body;
    } files[] = {
        {"1700000000000000001-7.msg", "inbox-sender", "Message left in the inbox"},
        {"1700000000000000002-7.msg", "other-inbox-sender", "Another message file"},
        {"1700000000000000003-7.msg", "large-inbox-sender", large},
    };
    for (const auto& f : files) {
        agent.drop_inbox_file(f.name, f.sender, f.body);
    }

    const hand_over got = hand_over_all(agent, 4);
    for (const auto& f : files) {
        check(std::count_if(
                  got.messages.begin(), got.messages.end(),
                  [&](const auto& m) { return m.sender() == f.sender && m.text == f.body; }) == 1,
              "the inbox file " + json_quoted(clip(f.body, 40)) + " (" +
                  std::to_string(f.body.size()) +
                  " bytes) should be handed over once, whole, with its reply-to sender " +
                  json_quoted(f.sender) + "; parsed:" + got.shown);
    }
    const auto left = entries_of(agent.perch() / "inbox");
    check(left.empty(), "handed-over inbox files should leave nothing behind in the inbox, found " +
                            listed(left));
}

// Spool rows in the order they were delivered, then inbox files oldest first by the time in
// their name, compared as numbers and written newest first, so neither name order nor the
// order of writing gives the right answer by chance.
void messages_arrive_oldest_first() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "order-agent", "test-session-order-701");
    const std::vector<std::string> spooled = {"sent first", "sent second", "sent third",
                                              "sent fourth"};
    for (const auto& body : spooled) {
        agent.deliver("order-sender", body);
    }
    for (const auto& f : inputs::inbox_newest_first) {
        agent.drop_inbox_file(f.name, "order-sender", f.body);
    }
    std::vector<std::string> expected = spooled;
    for (auto f = std::rbegin(inputs::inbox_newest_first);
         f != std::rend(inputs::inbox_newest_first); ++f) {
        expected.emplace_back(f->body);
    }

    const hand_over got = hand_over_all(agent, expected.size());
    check(bodies_of(got.messages) == expected,
          "spool messages in the order they were delivered, then inbox files by the time in "
          "their name: expected " +
              listed(expected) + ", got " + listed(bodies_of(got.messages)));
}

namespace {

// Checks until `expected` has been handed over: every message once, in order, each check
// handing over at least one, .has-messages raised exactly while any still waits.
void drain_backlog(const agent_handle& agent, const std::vector<std::string>& expected) {
    // A short body whole; a long one by its first bytes, which number it.
    const auto head = [](const std::string& body) {
        return body.size() <= 24 ? body : body.substr(0, 8);
    };
    std::vector<std::string> seen;
    std::string shown;
    for (std::size_t checks = 1; seen.size() < expected.size(); ++checks) {
        check(checks <= expected.size(), std::to_string(expected.size()) + " checks handed over " +
                                             std::to_string(seen.size()) + " messages of " +
                                             std::to_string(expected.size()));
        const HookResult r = agent.check();
        const host_output out = read_check(r);
        const std::string problem = shape_problem(out);
        check(problem.empty(), "check " + std::to_string(checks) +
                                   ": a host cannot count the messages (a backlog notice must "
                                   "not look like one): " +
                                   problem + "; parsed: " + describe(out));
        const auto found = messages_in(out);
        check(!found.empty(), "check " + std::to_string(checks) + " handed nothing over while " +
                                  std::to_string(expected.size() - seen.size()) +
                                  " messages wait; parsed: " + describe(out));
        shown += "\n  check " + std::to_string(checks) + ": " + std::to_string(found.size()) +
                 " messages";
        for (const auto& m : found) {
            seen.push_back(m.text);
        }
        check(seen.size() <= expected.size(), "more messages handed over than were sent (" +
                                                  std::to_string(seen.size()) + " of " +
                                                  std::to_string(expected.size()) + ")" + shown);
        const bool waiting = seen.size() < expected.size();
        check(path_exists(agent.perch() / ".has-messages") == waiting,
              "after check " + std::to_string(checks) + ", " +
                  std::to_string(expected.size() - seen.size()) +
                  " messages wait, so .has-messages should " +
                  (waiting ? "stay raised" : "be gone") + shown);
    }
    const auto first_wrong = std::mismatch(seen.begin(), seen.end(), expected.begin());
    if (first_wrong.first != seen.end()) {
        fail("every message once, oldest first: message " +
             std::to_string(first_wrong.first - seen.begin() + 1) + " should be " +
             json_quoted(head(*first_wrong.second)) + "..., got " +
             json_quoted(head(*first_wrong.first)) + "..." + shown);
    }
    const HookResult after = agent.check();
    check(is_blank(after.stdout_text),
          "once the backlog is handed over, hook-check should print nothing, got: " +
              clip(after.stdout_text, 300));
}

} // namespace

// More than one output's worth: the tool may page, but every message comes exactly once, in
// order, and the marker stays raised while any waits. 1.5 MiB in 48 KiB messages, most of them
// inbox files, as a busy agent collects them; then hundreds of small messages whose ids and
// inbox times cross 9/10 and 99/100, which only a numeric order keeps in order.
void backlogs_arrive_once_over_checks() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "backlog-agent", "test-session-backlog-1201");
    const std::string filler(48 * 1024, 'x');
    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        expected.push_back("spool " + std::to_string(i) + " " + filler);
        agent.deliver("backlog-sender", expected.back());
    }
    for (int i = 0; i < 26; ++i) {
        expected.push_back("inbox " + std::to_string(i) + " " + filler);
        agent.drop_inbox_file(std::to_string(1700000000000000000LL + i) + "-12.msg",
                              "backlog-sender", expected.back());
    }
    drain_backlog(agent, expected);

    const agent_handle many(home, "many-small-agent", "test-session-backlog-1202");
    std::vector<std::string> small;
    for (int id = 1; id <= 150; ++id) {
        small.push_back("spool row " + std::to_string(id));
    }
    seed_spool_rows(many.perch() / "spool.db", "backlog-sender", small);
    write_file(many.perch() / ".has-messages", "");
    for (int time = 1; time <= 120; ++time) {
        small.push_back("inbox file of time " + std::to_string(time));
        many.drop_inbox_file(std::to_string(time) + "-12.msg", "backlog-sender", small.back());
    }
    drain_backlog(many, small);
}

// Only a name that ends exactly in .msg after a non-empty stem is a message; a file still being
// written (.msg.tmp) or any near miss is left as it is.
void only_msg_files_are_messages() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "names-agent", "test-session-names-1501");
    const std::string_view others[] = {
        "1700000000000000001-15.msg.tmp",
        "1700000000000000002-15.MSG",
        ".msg",
        "1700000000000000003-15.msg~",
        "1700000000000000004-15.msgx",
        "1700000000000000005-15.Msg",
    };
    const fs::path inbox = agent.perch() / "inbox";
    for (const auto name : others) {
        write_file(inbox / std::string(name),
                   inbox_file_text("names-sender", "not a message: " + std::string(name)));
    }
    agent.drop_inbox_file("1700000000000000000-15.msg", "names-sender", "the one message");

    const hand_over got = hand_over_all(agent, 4);
    check(bodies_of(got.messages) == std::vector<std::string>{"the one message"},
          "only the file named <stem>.msg should be handed over, got " +
              listed(bodies_of(got.messages)) + "; parsed:" + got.shown);
    for (const auto name : others) {
        const fs::path file = inbox / std::string(name);
        check(path_exists(file), "the inbox file " + json_quoted(name) +
                                     " is no message and should stay; the inbox holds " +
                                     listed(entries_of(inbox)));
        check_eq(read_text_file(file),
                 inbox_file_text("names-sender", "not a message: " + std::string(name)),
                 "the inbox file " + json_quoted(name) + " should stay as it was");
    }
}

} // namespace hook_chain::contract
