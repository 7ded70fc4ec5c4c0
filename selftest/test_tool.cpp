// The tool runners, seen by a spy tool that records how it was run.
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/run_settings.hpp"
#include "support/sandbox.hpp"
#include "support/setup_error.hpp"
#include "support/tool.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/resource.h>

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

// Run settings for the scope's lifetime; the defaults come back however the test leaves it.
class settings_scope {
public:
    explicit settings_scope(const run_config& settings) { configure_run(settings); }
    ~settings_scope() { configure_run({}); }
    settings_scope(const settings_scope&) = delete;
    settings_scope& operator=(const settings_scope&) = delete;
};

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

TEST_F(tool_runs, tool_command_sets_no_session_and_a_removed_one_never_arrives) {
    ::setenv("VESK_SESSION_ID", "from-the-caller", 1); // inherited, not set by tool_command
    child_command deliver = tool_command(home.path());
    EXPECT_EQ(deliver.program, tool_path());
    EXPECT_TRUE(deliver.args.empty());
    const std::string h = home.path().string();
    EXPECT_EQ(deliver.env, (std::vector<std::pair<std::string, std::string>>{
                               {"HOME", h}, {"USERPROFILE", h}, {"ZOP_HOME", h + "/.zop"}}));
    deliver.arg("deliver");
    run_tool(deliver, "Chain test message\n", {"deliver failed", "deliver failed"});
    EXPECT_EQ(record_of(home),
              expected_record(home, "deliver", "from-the-caller", "Chain test message\n"));

    // Removed, as the chain case does; the transcript's command line removes it too.
    case_journal journal;
    {
        journal_scope scope(journal);
        deliver.unset_env("VESK_SESSION_ID");
        run_tool(deliver, "Chain test message\n", {"deliver failed", "deliver failed"});
    }
    EXPECT_EQ(record_of(home), expected_record(home, "deliver", "", "Chain test message\n"));
    ASSERT_EQ(journal.runs.size(), 1u);
    EXPECT_TRUE(journal.runs[0].command_line.starts_with("env -u VESK_SESSION_ID HOME="))
        << journal.runs[0].command_line;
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
    case_journal journal;
    {
        journal_scope scope(journal);
        ::setenv("SPY_STDOUT", std::string(10000, 'o').c_str(), 1);
        run_hook_idle(home.path(), "s p");
        // The cut copy never ends in a line break; whether the output did is recorded apart.
        ::setenv("SPY_STDOUT", (std::string(9999, 'o') + "\n").c_str(), 1);
        run_hook_idle(home.path(), "s p");
    }
    ASSERT_EQ(journal.runs.size(), 2u);
    const auto& run = journal.runs[0];
    EXPECT_EQ(run.command_line,
              "HOME=" + home.path().string() + " USERPROFILE=" + home.path().string() +
                  " ZOP_HOME=" + home.path().string() + "/.zop VESK_SESSION_ID='s p' " +
                  tool_path().string() + " hook-idle");
    EXPECT_EQ(run.input, idle_payload("s p"));
    EXPECT_EQ(run.outcome, "exit 0");
    EXPECT_EQ(run.out, std::string(4096, 'o') + "\n[... 5904 more bytes cut]");
    EXPECT_TRUE(run.input_open);
    EXPECT_TRUE(run.out_open);
    EXPECT_FALSE(run.err_open); // empty
    EXPECT_EQ(journal.runs[1].out, run.out);
    EXPECT_FALSE(journal.runs[1].out_open);
}

// Aborts name the case's call, here the line after `line` in this file, not the tool runner.
void expect_abort_at(const check_failure& failure, unsigned line) {
    EXPECT_TRUE(std::string_view(failure.where().file_name()).ends_with("test_tool.cpp"))
        << failure.where().file_name();
    EXPECT_EQ(failure.where().line(), line + 1);
}

TEST(tool_failures, unstartable_tool_aborts_with_the_spawn_text) {
    const SandboxHome home = setup_home();
    child_command command = tool_command(home.path());
    command.program = "/nonexistent/vesk";
    unsigned line = 0;
    try {
        line = __LINE__;
        run_tool(command.arg("hook-check"), "{}",
                 {"failed to spawn hook-check", "failed to wait on hook-check"});
        FAIL() << "the run should abort";
    } catch (const check_failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "failed to spawn hook-check: cannot start "
                                               "/nonexistent/vesk: No such file or directory");
        expect_abort_at(failure, line);
    }
}

TEST(tool_failures, run_that_outlives_the_limit_fails_naming_command_limit_and_caller) {
    const SandboxHome home = setup_home();
    const settings_scope settings({std::chrono::milliseconds{300}});
    child_command command{"/bin/sleep", {"60"}, {}};
    unsigned line = 0;
    try {
        line = __LINE__;
        run_tool(command, "", {"a", "b"});
        FAIL() << "the run should time out";
    } catch (const check_failure& failure) {
        EXPECT_EQ(std::string(failure.what()), "sleep 60 did not exit within 300 ms; it was "
                                               "killed with its process group (/bin/sleep 60)");
        expect_abort_at(failure, line);
    }
}

TEST(tool_failures, output_past_the_limit_fails_naming_stream_limit_and_caller) {
    SandboxHome home = setup_home();
    run_config limited;
    limited.output_limit = 1000;
    const settings_scope settings(limited);
    ::setenv("SPY_STDOUT", std::string(1001, 'o').c_str(), 1);
    case_journal journal;
    unsigned line = 0;
    try {
        journal_scope scope(journal);
        line = __LINE__;
        run_hook_check(home.path(), "s");
        FAIL() << "the run should fail";
    } catch (const check_failure& failure) {
        EXPECT_TRUE(std::string_view(failure.what())
                        .starts_with("hook_chain_spy hook-check wrote more than 1000 bytes on "
                                     "stdout; it was killed with its process group (HOME="))
            << failure.what();
        expect_abort_at(failure, line);
    }
    ::unsetenv("SPY_STDOUT");
    ASSERT_EQ(journal.runs.size(), 1u);
    EXPECT_EQ(journal.runs[0].outcome,
              "killed with its process group: stdout passed the limit of 1000 bytes");
    EXPECT_EQ(journal.runs[0].out, std::string(1000, 'o'));
}

TEST(tool_failures, runners_abort_at_the_case_line) {
    const settings_scope settings({std::chrono::milliseconds{1}});
    ::setenv("SPY_SLEEP", "1", 1);
    unsigned line = 0;
    for (int runner = 0; runner < 2; ++runner) {
        SandboxHome home = setup_home();
        try {
            if (runner == 0) {
                line = __LINE__;
                run_hook_check(home.path(), "s");
            } else {
                line = __LINE__;
                run_hook_idle(home.path(), "s");
            }
            ADD_FAILURE() << "the run should time out";
        } catch (const check_failure& failure) {
            expect_abort_at(failure, line);
        }
    }
    ::unsetenv("SPY_SLEEP");
}

TEST(tool_failures, machine_out_of_descriptors_is_a_setup_error_not_a_tool_fault) {
    const SandboxHome home = setup_home();
    // UBSan checks a type the first time it meets it, through a pipe; so that it needs none
    // while descriptors are out, it meets every type of the failing run here first.
    run_hook_check(home.path(), "s");
    child_command missing = tool_command(home.path());
    missing.program = "/nonexistent/vesk";
    EXPECT_THROW(run_tool(missing, "", {"a", "b"}), check_failure);
    EXPECT_EQ(setup_error(std::make_error_code(std::errc::too_many_files_open), "x").code().value(),
              EMFILE);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Descriptors are taken lowest first: with the limit at the lowest free one, no new one
    // can be had, and the run cannot make its pipes.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    try {
        run_hook_check(home.path(), "s");
        ::setrlimit(RLIMIT_NOFILE, &saved);
        FAIL() << "the run should not start";
    } catch (const setup_error& error) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(error.code().value(), EMFILE);
        EXPECT_EQ(std::string(error.what()),
                  "failed to spawn hook-check: cannot create pipe: Too many open files");
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
}
