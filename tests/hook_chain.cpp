// The suite: seven cases that run the tool the way the hook host and the agents do, and the
// table that registers them.
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/inbox.hpp"
#include "support/runner.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/text.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <array>
#include <string>

using namespace hook_chain;

namespace {

// Nothing waits: hook-check succeeds and prints nothing but white space.
void hook_check_no_messages_returns_empty() {
    SandboxHome home = setup_home();
    // The session id is what ties the agent to the hook: the same string goes to create_perch here
    // and to run_hook_check below, so the two must change together.
    const auto perch = create_perch(home.path(), "empty-agent", "test-session-empty-001");
    const HookResult r = run_hook_check(home.path(), "test-session-empty-001");
    check_eq(r.exit_code, 0, "hook-check should always exit 0");
    // White space passes here, so a lone line break is accepted, whereas the hook-idle case below
    // demands strictly empty output.
    check(is_blank(r.stdout_text),
          "hook-check with no messages should produce empty stdout, got: " + r.stdout_text);
    // Printing nothing by removing the agent is no answer.
    check_still_there(perch);
}

// A pending spool row is printed inside the host's output object, then marked delivered.
void hook_check_drains_pending_message() {
    SandboxHome home = setup_home();
    const auto perch = create_perch(home.path(), "msg-agent", "test-session-msg-002");
    // The body searched for below and the count of one delivered row are not set in this case;
    // both rest on what seed_spool puts into the database.
    seed_spool(perch / "spool.db");
    // Laid by hand because no deliver runs in this case. Without the file, the later check that it
    // is gone would prove nothing about the hook.
    write_file(perch / ".has-messages", "");

    const HookResult r = run_hook_check(home.path(), "test-session-msg-002");
    check_eq(r.exit_code, 0, "hook-check should always exit 0");
    const std::string& out = r.stdout_text;
    // The three searches look for fragments of the output, so they hold whatever the order of keys
    // or the spacing. They do not parse the JSON.
    check(out.find("hookSpecificOutput") != std::string::npos,
          "hook-check should output hookSpecificOutput JSON, got: " + out);
    check(out.find("Hello from integration test") != std::string::npos,
          "hook-check should include message body in output, got: " + out);
    check(out.find("vesk_messages") != std::string::npos,
          "hook-check should wrap messages in vesk_messages XML, got: " + out);
    check(!path_exists(perch / ".has-messages"),
          ".has-messages sentinel should be cleared after hook-check drain");

    // Opened only once the hook has returned an exit code, so the counts show what it left behind.
    // The connection must outlive both counts, which borrow its handle through get().
    const spool_connection db = open_spool(perch / "spool.db");
    // Both counts are needed to pin the row down: a tool that prints the message but leaves the
    // row pending gives 0 delivered, and one that deletes the row instead of marking it gives 0
    // delivered and 0 pending. Only 1 and 0 pass.
    check_eq(count_delivered(db.get()), 1,
             "spool message should be marked delivered after hook-check");
    check_eq(count_pending(db.get()), 0, "no pending messages should remain after hook-check");
}

// hook-check removes an idle marker it did not write: the agent is busy again.
void hook_check_clears_idle_ready() {
    SandboxHome home = setup_home();
    const auto perch = create_perch(home.path(), "idle-agent", "test-session-idle-003");
    write_file(perch / ".idle-ready", "");
    // Proves the marker is there before the hook runs, so that its absence afterwards is the
    // hook's doing. The condition's text is passed by hand and shows up only in a failure, so it
    // has to be kept in step with the condition.
    check_assertion(path_exists(perch / ".idle-ready"), "perch.join(\".idle-ready\").exists()");

    const HookResult r = run_hook_check(home.path(), "test-session-idle-003");
    check_eq(r.exit_code, 0);
    check(!path_exists(perch / ".idle-ready"),
          ".idle-ready should be cleared by hook-check (agent is busy)");
}

// The mirror of the case above: the marker must be absent on a new perch and present after
// hook-idle, so only the hook can have made it.
void hook_idle_sets_idle_ready() {
    SandboxHome home = setup_home();
    const auto perch = create_perch(home.path(), "idle-set-agent", "test-session-idle-004");
    check_assertion(!path_exists(perch / ".idle-ready"), "!perch.join(\".idle-ready\").exists()");

    const HookResult r = run_hook_idle(home.path(), "test-session-idle-004");
    check_eq(r.exit_code, 0, "hook-idle should always exit 0");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set by hook-idle");
}

// The Stop event takes no output: an inbox file stays for the poll, the agent is marked idle.
void hook_idle_leaves_messages_for_poll() {
    SandboxHome home = setup_home();
    const auto perch = create_perch(home.path(), "idle-drain-agent", "test-session-idle-drain-005");
    // The message is laid as an inbox file and not as a spool row, so what hook-idle leaves alone
    // can be counted as files afterwards.
    write_inbox_message(perch / "inbox", "late-sender", "Late message for idle drain");

    const HookResult r = run_hook_idle(home.path(), "test-session-idle-drain-005");
    check_eq(r.exit_code, 0);
    // Compared with empty and not with is_blank: even a single line break on stdout fails the
    // case.
    check(r.stdout_text.empty(),
          "hook-idle should produce no stdout (Stop has no hookSpecificOutput), got: " +
              r.stdout_text);
    // A hook that consumed the message would leave 0 entries here. The count says nothing about
    // the content of the file that remains.
    check_eq(count_msg_entries(perch / "inbox"), 1,
             "inbox message should remain for poll to deliver");
    check(path_exists(perch / ".idle-ready"),
          ".idle-ready should be set after hook-idle completes");
}

// The first lookup of a session records which agent it belongs to.
void session_cache_populated_on_lookup() {
    SandboxHome home = setup_home();
    // The returned path is dropped because the cache is reached from the home folder, not through
    // the perch.
    create_perch(home.path(), "cache-agent", "test-session-cache-006");
    const auto cache = home.path() / ".zop" / "veskery" / ".session-cache";
    check(!path_exists(cache), "session cache should not pre-exist");

    const HookResult r = run_hook_check(home.path(), "test-session-cache-006");
    check_eq(r.exit_code, 0);
    check(path_exists(cache), "session cache should be populated after hook-check lookup");
    const std::string text = read_text_file(cache);
    // The id and the agent name are searched for separately, as plain text, which leaves the
    // layout of the cache file open.
    check(text.find("test-session-cache-006") != std::string::npos,
          "session cache should contain the session_id, got: " + text);
    check(text.find("cache-agent") != std::string::npos,
          "session cache should map session_id to vesk_id, got: " + text);
}

// The whole chain through the tool's own commands: deliver, check, idle.
void full_hook_chain_deliver_check_idle() {
    SandboxHome home = setup_home();
    const auto perch = create_perch(home.path(), "chain-agent", "test-session-chain-007");

    // deliver addresses the agent by name while the hooks below find it by session id;
    // create_perch has tied the two together, so it must come first. The body is sent with a final
    // line feed but searched for without it, so the case does not depend on whether that line feed
    // is kept.
    const HookResult d =
        run_deliver(home.path(), "chain-agent", "test-sender", "Chain test message\n");
    check_eq(d.exit_code, 0, "deliver should exit 0, stderr: " + d.stderr_text);
    // Here the tool itself has to set the sentinel, which gives the check for its removal after
    // hook-check something to prove.
    check(path_exists(perch / ".has-messages"), ".has-messages should be set after deliver");

    const HookResult r1 = run_hook_check(home.path(), "test-session-chain-007");
    check_eq(r1.exit_code, 0);
    check(r1.stdout_text.find("Chain test message") != std::string::npos,
          "hook-check should output the delivered message, got: " + r1.stdout_text);
    check_assertion(!path_exists(perch / ".has-messages"),
                    "!perch.join(\".has-messages\").exists()");
    // Checked between the two hooks, so that the marker found at the end must come from hook-idle.
    check_assertion(!path_exists(perch / ".idle-ready"), "!perch.join(\".idle-ready\").exists()");

    // Has to run after hook-check has handed the message over: the search below shows that a
    // message already drained is not printed a second time.
    const HookResult r2 = run_hook_idle(home.path(), "test-session-chain-007");
    check_eq(r2.exit_code, 0);
    check(r2.stdout_text.find("Chain test message") == std::string::npos,
          "hook-idle should NOT re-output already drained messages");
    check(path_exists(perch / ".idle-ready"), ".idle-ready should be set after hook-idle");
}

// Sorted by name: the order of the listing and of a run with one thread.
constexpr std::array CaseRegistry{
    test_case{"full_hook_chain_deliver_check_idle",
              full_hook_chain_deliver_check_idle,
              {},
              "delivered-messages-reach-the-agent"},
    test_case{"hook_check_clears_idle_ready",
              hook_check_clears_idle_ready,
              {},
              "check-marks-the-agent-busy"},
    test_case{"hook_check_drains_pending_message",
              hook_check_drains_pending_message,
              {},
              "check-hands-over-waiting-messages"},
    test_case{"hook_check_no_messages_returns_empty",
              hook_check_no_messages_returns_empty,
              {},
              "check-prints-nothing-when-nothing-waits"},
    test_case{"hook_idle_leaves_messages_for_poll",
              hook_idle_leaves_messages_for_poll,
              {},
              "idle-hands-over-nothing"},
    test_case{
        "hook_idle_sets_idle_ready", hook_idle_sets_idle_ready, {}, "idle-marks-the-agent-idle"},
    test_case{"session_cache_populated_on_lookup",
              session_cache_populated_on_lookup,
              {},
              "lookup-fills-the-session-cache"},
};
// Evaluated at compile time, so a row added out of order stops the build:
// "hook_idle_leaves_messages_for_poll" has to precede "hook_idle_sets_idle_ready" because 'l'
// sorts before 's'.
static_assert(sorted_by_name(CaseRegistry), "the case registry must stay sorted by name");

} // namespace

// The result of run_suite becomes the exit status of the process. The two description literals are
// joined into one string, with the line break written into the first.
int main(int argc, char** argv) {
    return run_suite(CaseRegistry, argc, argv, "hook_chain",
                     "end-to-end conformance suite for the vesk tool: seven cases that run it\n"
                     "the way a hook host and its agents do (deliver, hook-check, hook-idle).");
}
