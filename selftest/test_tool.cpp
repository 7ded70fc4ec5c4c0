// The tool runners, seen by a spy tool that records how it was run.
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

std::string record_of(const SandboxHome& home) {
    return read_text_file(home.path() / "spy-record");
}

std::string expected_record(const SandboxHome& home, std::string_view word,
                            std::string_view session, std::string_view input) {
    const std::string h = home.path().string();
    std::string record = "arg=" + std::string(word) + "\n";
    record += "HOME=" + h + "\nUSERPROFILE=" + h + "\nZOP_HOME=" + h + "/.zop\n";
    record += session.empty() ? "VESK_SESSION_ID unset\n"
                              : "VESK_SESSION_ID=" + std::string(session) + "\n";
    record += "SPY_INHERITED=yes\n";
    return record + "stdin=" + std::string(input);
}

class tool_runs : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SPY_INHERITED", "yes", 1);
        ::unsetenv("SPY_EXIT");
        ::unsetenv("SPY_STDOUT");
        ::unsetenv("VESK_SESSION_ID");
    }
    SandboxHome home = setup_home();
};

} // namespace

TEST_F(tool_runs, payloads_are_compact_json_without_line_break) {
    EXPECT_EQ(check_payload("test-session-idle-004"), R"({"session_id":"test-session-idle-004"})");
    EXPECT_EQ(idle_payload("test-session-idle-004"),
              R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
    EXPECT_EQ(check_payload("q\"\\\n"), R"({"session_id":"q\"\\\n"})");
}

TEST_F(tool_runs, hook_runners_set_the_sandbox_environment_and_send_the_payload) {
    run_hook_check(home.path(), "test-session-msg-002");
    EXPECT_EQ(record_of(home), expected_record(home, "hook-check", "test-session-msg-002",
                                               R"({"session_id":"test-session-msg-002"})"));
    run_hook_idle(home.path(), "test-session-idle-004");
    EXPECT_EQ(
        record_of(home),
        expected_record(home, "hook-idle", "test-session-idle-004",
                        R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})"));
}

TEST_F(tool_runs, tool_command_carries_no_session) {
    ::setenv("VESK_SESSION_ID", "from-the-suite", 1); // inherited, not set by tool_command
    Command deliver = tool_command(home.path());
    EXPECT_EQ(deliver.program, tool_path());
    EXPECT_TRUE(deliver.args.empty());
    const std::string h = home.path().string();
    EXPECT_EQ(deliver.env, (std::vector<std::pair<std::string, std::string>>{
                               {"HOME", h}, {"USERPROFILE", h}, {"ZOP_HOME", h + "/.zop"}}));
    deliver.arg("deliver");
    run_tool(deliver, "Chain test message\n", {"deliver failed", "deliver failed"});
    std::string expected =
        expected_record(home, "deliver", "from-the-suite", "Chain test message\n");
    EXPECT_EQ(record_of(home), expected);
}

TEST_F(tool_runs, result_carries_outputs_and_exit_code_without_judging_them) {
    ::setenv("SPY_EXIT", "3", 1);
    ::setenv("SPY_STDOUT", "ok \xFF\xFE end", 1);
    const HookResult r = run_hook_check(home.path(), "s");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stdout_text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(r.stderr_text, "");
}

TEST_F(tool_runs, journal_records_each_run_for_the_report) {
    CaseJournal journal;
    {
        JournalScope scope(journal);
        ::setenv("SPY_STDOUT", std::string(10000, 'o').c_str(), 1);
        run_hook_idle(home.path(), "s p");
    }
    ASSERT_EQ(journal.runs.size(), 1u);
    const auto& run = journal.runs[0];
    EXPECT_EQ(run.command_line,
              "HOME=" + home.path().string() + " USERPROFILE=" + home.path().string() +
                  " ZOP_HOME=" + home.path().string() + "/.zop VESK_SESSION_ID='s p' " +
                  tool_path().string() + " hook-idle");
    EXPECT_EQ(run.input, idle_payload("s p"));
    EXPECT_EQ(run.outcome, "exit 0");
    EXPECT_EQ(run.out, std::string(4096, 'o') + "\n[... 5904 more bytes cut]");
}

TEST(tool_failures, unstartable_tool_aborts_with_the_spawn_text) {
    const SandboxHome home = setup_home();
    Command command = tool_command(home.path());
    command.program = "/nonexistent/vesk";
    try {
        run_tool(command.arg("hook-check"), "{}",
                 {"failed to spawn hook-check", "failed to wait on hook-check"});
        FAIL() << "the run should abort";
    } catch (const check_failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "failed to spawn hook-check: cannot start "
                                               "/nonexistent/vesk: No such file or directory");
    }
}

TEST(tool_failures, run_that_outlives_the_limit_fails_naming_command_and_limit) {
    const SandboxHome home = setup_home();
    configure_run({std::chrono::milliseconds{300}});
    Command command{"/bin/sleep", {"60"}, {}};
    try {
        run_tool(command, "", {"a", "b"});
        FAIL() << "the run should time out";
    } catch (const check_failure& failure) {
        EXPECT_EQ(
            std::string(failure.what()),
            "sleep 60 did not exit within 300 ms; its process group was killed (/bin/sleep 60)");
    }
    configure_run({});
}
