// Which agent a message reaches: the session's own, among many and whatever lies in the
// registry; and the deliveries that must reach no agent at all.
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
#include "support/text.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain::contract {

// One agent's hook-check never prints another's messages, and those still reach their agent. A
// session no perch carries gets nothing, also when the home holds a single agent that a lookup
// could take for the only candidate.
void sessions_are_isolated() {
    {
        SandboxHome home = setup_home();
        const agent_handle lonely(home, "lonely-agent", "test-session-isolated-403");
        lonely.deliver("isolation-sender", "for the only agent, not for a stranger");
        const std::string stranger = "test-session-unknown-404";
        const hand_over none = hand_over_all(agent_handle::for_session(home, stranger), 4);
        check(none.messages.empty(),
              "a hook-check for the session " + stranger +
                  ", which no perch carries, printed the only agent's messages; parsed:" +
                  none.shown);
        const hand_over own = hand_over_all(lonely, 4);
        check(bodies_of(own.messages) ==
                  std::vector<std::string>{"for the only agent, not for a stranger"},
              "the only agent's message should still reach it after a stranger's check; parsed:" +
                  own.shown);
    }
    SandboxHome home = setup_home();
    const struct {
        std::string_view agent, session, body;
    } rows[] = {
        {"isolated-a-agent", "test-session-isolated-401", "for agent a only"},
        {"isolated-b-agent", "test-session-isolated-402", "for agent b only"},
    };
    std::vector<agent_handle> agents;
    for (const auto& row : rows) {
        agents.emplace_back(home, std::string(row.agent), std::string(row.session));
    }
    for (std::size_t i = 0; i < agents.size(); ++i) {
        agents[i].deliver("isolation-sender", rows[i].body);
    }

    for (std::size_t i = 0; i < agents.size(); ++i) {
        const hand_over got = hand_over_all(agents[i], 4);
        for (std::size_t other = 0; other < agents.size(); ++other) {
            if (other != i) {
                check(std::none_of(got.messages.begin(), got.messages.end(),
                                   [&](const auto& m) { return m.text == rows[other].body; }),
                      agents[i].name() + "'s hook-check printed a message for " +
                          agents[other].name() + "; parsed:" + got.shown);
            }
        }
        check(bodies_of(got.messages) == std::vector<std::string>{std::string(rows[i].body)},
              agents[i].name() + "'s hook-check should print its own message " +
                  json_quoted(rows[i].body) + " and nothing else; parsed:" + got.shown);
    }
}

// The agent of a session is found among many, whatever else lies in the registry, and a
// session that moves to another agent takes its messages with it.
void agents_are_found_despite_damage() {
    for (const auto& row : inputs::registry_damages) {
        SandboxHome home = setup_home();
        std::optional<agent_handle> found;
        for (int i = 0; i < 8; ++i) {
            const std::string n = "0" + std::to_string(i);
            const agent_handle neighbour(home, "neighbour-" + n + "-agent",
                                         "test-session-neighbour-13" + n);
            neighbour.drop_inbox_file("1700000000000000000-13.msg", "sender",
                                      "for neighbour " + std::to_string(i));
            if (i == 4) {
                found.emplace(home, "found-agent", std::string(inputs::found_session));
                found->drop_inbox_file("1700000000000000000-13.msg", "sender",
                                       "for the found agent");
            }
        }
        row.lay(home.path() / ".zop" / "veskery");
        const hand_over got = hand_over_all(*found, 4);
        check(bodies_of(got.messages) == std::vector<std::string>{"for the found agent"},
              "with " + std::string(row.what) +
                  ", the session's agent should get its one message, got " +
                  listed(bodies_of(got.messages)) + "; parsed:" + got.shown);
    }

    // The host moves a session to another agent: the registration is rewritten, and a cache
    // entry written before the move must not be followed.
    SandboxHome home = setup_home();
    constexpr std::string_view moved = "test-session-moved-1302";
    constexpr std::string_view left_behind = "test-session-left-1303";
    agent_handle a(home, "mover-a-agent", std::string(moved));
    agent_handle b(home, "mover-b-agent", "test-session-before-1304");
    a.drop_inbox_file("1700000000000000000-13.msg", "sender", "for a, before the move");
    const hand_over before = hand_over_all(a, 4);
    check(bodies_of(before.messages) == std::vector<std::string>{"for a, before the move"},
          "before the move the session's agent should get its message, got " +
              listed(bodies_of(before.messages)));
    a.take_session(std::string(left_behind));
    b.take_session(std::string(moved));
    a.drop_inbox_file("1700000000000000001-13.msg", "sender", "for a, after the move");
    b.drop_inbox_file("1700000000000000001-13.msg", "sender", "for b, after the move");
    const hand_over after = hand_over_all(b, 4);
    check(bodies_of(after.messages) == std::vector<std::string>{"for b, after the move"},
          "after the session moved to mover-b-agent, its check should hand over b's message "
          "only, got " +
              listed(bodies_of(after.messages)) + "; parsed:" + after.shown);
    const hand_over rest = hand_over_all(a, 4);
    check(bodies_of(rest.messages) == std::vector<std::string>{"for a, after the move"},
          "mover-a-agent's new session should get a's message, got " +
              listed(bodies_of(rest.messages)));

    // Registrations while hooks run: a check for a session no perch carries yet, then the
    // registration, then at once a check that must find it, in each way a registry changes
    // without its folder changing (which a tool that remembers its misses must notice).
    SandboxHome late = setup_home();
    const fs::path agents = late.path() / ".zop" / "veskery";
    const agent_handle early(late, "early-agent", "test-session-early-1305");
    // The state of the perch at the miss; the registration is then the same each time: its
    // info.json written to carry the session.
    const struct {
        std::string_view what;
        std::string_view name;
    } registrations[] = {
        {"a perch made first and its info.json written after the miss", "late-agent"},
        {"an info.json rewritten in place to carry the session", "early-agent"},
        {"an info.json briefly empty, then written again", "early-agent"},
    };
    fs::create_directories(agents / "late-agent" / "inbox");
    for (std::size_t i = 0; i < std::size(registrations); ++i) {
        const auto& r = registrations[i];
        const std::string session = "test-session-registering-131" + std::to_string(i);
        const fs::path perch = agents / r.name;
        if (i == 2) {
            write_file(perch / "info.json", "");
        }
        const std::string body = "for " + std::string(r.what);
        const hand_over missed = hand_over_all(agent_handle::for_session(late, session), 2);
        check(missed.messages.empty(), "before " + std::string(r.what) + ", a check for " +
                                           session + " printed " +
                                           listed(bodies_of(missed.messages)));
        write_file(perch / "info.json", agent_info_text(r.name, session, 1));
        drop_inbox_file(perch, "1700000000000000000-13.msg", "sender", body);
        const hand_over got = hand_over_all(agent_handle::for_session(late, session), 4);
        check(bodies_of(got.messages) == std::vector<std::string>{body},
              "right after " + std::string(r.what) + ", the next check for " + session +
                  " should find the agent and hand over its message, got " +
                  listed(bodies_of(got.messages)) + "; parsed:" + got.shown);
    }
}

// An agent name is one safe path component. The names below each lead to a folder that looks
// like a perch (create_perch joins the name as it is), so a tool that only checks for info.json
// would write there.
void deliver_refuses_unsafe_agent_names() {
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
        check(d.exit_code != 0, "deliver to " + json_quoted(name) + " should fail, got exit " +
                                    std::to_string(d.exit_code));
        const std::string changed = changes(before, snapshot(data_home));
        check(changed.empty(),
              "deliver to " + json_quoted(name) + " wrote into the data home:" + changed);
    }
}

// deliver to a safe name that is no registered agent is a failure the sender hears of, and it
// leaves the home as it was: no perch made up, no spool, no marker.
void deliver_refuses_agents_without_a_perch() {
    // A home with no data home at all: nothing may appear in it.
    {
        SandboxHome bare = setup_home();
        const auto before = snapshot(bare.path());
        const HookResult d = run_deliver(bare.path(), "nobody-agent", "sender", "to no one");
        check(d.exit_code != 0, "deliver into a home with no agents should fail, got exit " +
                                    std::to_string(d.exit_code));
        check(!is_blank(d.stderr_text),
              "deliver into a home with no agents should say why on stderr");
        const std::string changed = changes(before, snapshot(bare.path()));
        check(changed.empty(), "deliver into a home with no agents wrote into it:" + changed);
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
        check(d.exit_code != 0, what + " should fail, got exit " + std::to_string(d.exit_code));
        check(!is_blank(d.stderr_text), what + " should say why on stderr");
        const std::string changed = changes(before, snapshot(home.path()));
        check(changed.empty(), what + " wrote into the home:" + changed);
    }
}

} // namespace hook_chain::contract
