// The runner seen from outside: builds of the suite run as child processes against the real
// tool, faulty variants of it, and tools that cannot be started, each in a private TMPDIR so
// that a sandbox left behind is seen.
#include "suite_run.hpp"
#include "support/process.hpp"
#include "support/runner.hpp"
#include "support/sandbox.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace hook_chain;
using hook_chain::selftest::junit_result;
using hook_chain::selftest::SuiteRun;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> all_cases = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

class runner : public selftest::SuiteRunTest {
protected:
    SuiteRun selftest(std::vector<std::string> args, std::string variant = "") {
        return run(SELFTEST_SUITE, std::move(args), {{"HOOK_CHAIN_VARIANT", variant}});
    }
};

} // namespace

TEST_F(runner, lists_the_cases_sorted_by_name) {
    const SuiteRun r = selftest({"--list"});
    EXPECT_EQ(r.status, exit_passed);
    std::string expected;
    for (const auto& name : all_cases)
        expected += name + "\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(runner, all_cases_pass_against_the_real_tool_and_the_last_line_says_so) {
    const SuiteRun r = selftest({});
    EXPECT_EQ(r.status, exit_passed) << r.out;
    EXPECT_EQ(r.cases(junit_result::passed), all_cases);
    EXPECT_EQ(r.last_line(), "result: 7 passed, 0 failed");

    const SuiteRun repeated = selftest({"--repeat", "3", "--test-threads", "3", "--shuffle"});
    EXPECT_EQ(repeated.status, exit_passed) << repeated.out;
    EXPECT_TRUE(repeated.says("shuffling with --seed "));
    EXPECT_EQ(repeated.last_line(), "result: 21 passed, 0 failed");
}

TEST_F(runner, selects_cases_by_filter_exact_name_and_skip) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> run;
    } cases[] = {
        {{"idle"},
         {"full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
          "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready"}},
        {{"hook_idle", "session"},
         {"hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
          "session_cache_populated_on_lookup"}},
        {{"--exact", "hook_idle_sets_idle_ready"}, {"hook_idle_sets_idle_ready"}},
        {{"--exact", "idle"}, {}},
        {{"nothing-is-called-this"}, {}},
        {{"--skip", "hook_check", "--skip", "idle"}, {"session_cache_populated_on_lookup"}},
        // --skip takes one pattern; the next word is a filter again.
        {{"--skip", "idle", "hook_check"},
         {"hook_check_drains_pending_message", "hook_check_no_messages_returns_empty"}},
    };
    for (const auto& c : cases) {
        const SuiteRun r = selftest(c.args);
        EXPECT_EQ(r.status, exit_passed) << r.out;
        EXPECT_EQ(r.cases(junit_result::passed), c.run) << c.args.front();
        EXPECT_EQ(r.last_line(), "result: " + std::to_string(c.run.size()) + " passed, 0 failed");
    }
}

TEST_F(runner, one_failing_case_does_not_stop_the_others) {
    const SuiteRun r = selftest({}, "check-exits-1");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.cases(junit_result::passed),
              (std::vector<std::string>{"hook_idle_leaves_messages_for_poll",
                                        "hook_idle_sets_idle_ready"}));
    EXPECT_EQ(r.cases(junit_result::failed).size(), 5u);
    EXPECT_TRUE(r.says("hook-check should always exit 0: expected 0, got 1"));
    EXPECT_EQ(r.last_line(), "result: 2 passed, 5 failed");
}

TEST_F(runner, failure_report_carries_the_transcript_of_each_tool_run) {
    const SuiteRun r = selftest({"--exact", "full_hook_chain_deliver_check_idle"}, "garbage-fails");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(r.says("---- full_hook_chain_deliver_check_idle ----\n"
                       "deliver should exit 0, stderr: second stream \\x00 nul\n"
                       ": expected 0, got 1\n  at tests/hook_chain.cpp:"))
        << r.out;
    EXPECT_TRUE(r.says("  tool run 1 of 1 ("));
    EXPECT_TRUE(
        r.says(" deliver chain-agent test-sender\n    stdin:\n      | Chain test message\n"));
    EXPECT_TRUE(r.says("    result: exit 1\n"));
    EXPECT_TRUE(r.says("      | second stream \\x00 nul\n"));
    EXPECT_TRUE(
        r.says("      | \\x01\\x1b[31mred\xEF\xBF\xBD\xEF\xBF\xBD ]]> <x a=\"1\">&amp; \\x0d\n"));
}

TEST_F(runner, transcripts_stay_short_whatever_the_tool_prints) {
    const SuiteRun r = selftest({}, "floods-and-fails");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(r.says("more bytes cut]"));
    // Seven cases and 200 KB on each stream of each run; the report keeps a few KiB of each
    // stream and of each message.
    EXPECT_LT(r.out.size(), 7u * 24 * 1024);
}

TEST_F(runner, junit_report_is_well_formed_whatever_the_tool_prints) {
    const fs::path passing = tmp / "passing.xml", failing = tmp / "failing.xml";
    const SuiteRun passed = selftest({"--junit", passing.string()});
    EXPECT_EQ(passed.status, exit_passed);
    ASSERT_TRUE(passed.junit);
    EXPECT_EQ(passed.cases(junit_result::passed), all_cases);

    const SuiteRun failed = selftest({"--junit", failing.string()}, "garbage-fails");
    EXPECT_EQ(failed.status, exit_failed);
    ASSERT_TRUE(failed.junit);
    EXPECT_EQ(failed.cases(junit_result::failed), all_cases);
    const std::string xml = read_text_file(failing);
    EXPECT_NE(xml.find(R"(tests="7" failures="7")"), std::string::npos);
    EXPECT_NE(xml.find("&lt;x a=&quot;1&quot;&gt;&amp;amp;"), std::string::npos);
    // A parser gives the message back whole, its line feed too; only what XML cannot carry
    // (here a NUL) reads as U+FFFD.
    const auto* chain = failed.junit->find("full_hook_chain_deliver_check_idle");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->message, "deliver should exit 0, stderr: second stream \xEF\xBF\xBD nul\n"
                              ": expected 0, got 1");
    EXPECT_TRUE(chain->details.starts_with(chain->message + "\n  at tests/hook_chain.cpp:"))
        << chain->details;
    EXPECT_NE(chain->details.find("\xEF\xBF\xBD ]]> <x a=\"1\">&amp; \r\n"), std::string::npos)
        << chain->details;
}

TEST_F(runner, tool_that_never_exits_fails_at_the_timeout) {
    const SuiteRun r =
        selftest({"--timeout", "1", "--exact", "hook_idle_sets_idle_ready"}, "never-exits");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(r.says("hook_chain_variant_tool hook-idle did not exit within 1 s; its process "
                       "group was killed ("))
        << r.out;
    EXPECT_TRUE(r.says("    result: timed out after 1 s, process group killed\n"));
}

TEST_F(runner, tool_that_cannot_start_fails_every_case_with_the_spawn_text) {
    const SuiteRun missing = run(MISSING_TOOL_SUITE, {});
    EXPECT_EQ(missing.status, exit_failed);
    EXPECT_EQ(missing.last_line(), "result: 0 passed, 7 failed");
    const std::string reason =
        std::string("cannot start ") + MISSING_TOOL_PATH + ": No such file or directory";
    for (const auto* text :
         {"failed to spawn hook-check: ", "failed to spawn hook-idle: ", "deliver failed: "})
        EXPECT_TRUE(missing.says(text + reason)) << text;

    const SuiteRun unexecutable =
        run(UNEXECUTABLE_TOOL_SUITE, {"--exact", "hook_idle_sets_idle_ready"});
    EXPECT_EQ(unexecutable.status, exit_failed);
    EXPECT_TRUE(unexecutable.says("failed to spawn hook-idle: cannot start ")) << unexecutable.out;
    EXPECT_TRUE(unexecutable.says("Permission denied"));
}

TEST_F(runner, usage_errors_exit_two_and_help_and_version_exit_zero) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 {"--test-threads", "0"},
                                                 {"--repeat", "x"},
                                                 {"--timeout", "-1"},
                                                 {"--timeout", "1e300"}})
        EXPECT_EQ(selftest(args).status, exit_usage) << args.front();
    const SuiteRun help = selftest({"--help"});
    EXPECT_EQ(help.status, exit_passed);
    for (const auto* option : {"--exact", "--skip", "--list", "--test-threads", "--timeout",
                               "--junit", "--keep", "--repeat", "--shuffle", "--seed"})
        EXPECT_TRUE(help.says(option)) << option;
    const SuiteRun version = selftest({"--version"});
    EXPECT_EQ(version.status, exit_passed);
    EXPECT_TRUE(version.out.starts_with("hook_chain "));
}

TEST_F(runner, keep_leaves_failed_sandboxes_for_inspection) {
    const SuiteRun r =
        selftest({"--keep", "--exact", "hook_check_clears_idle_ready"}, "check-exits-1");
    EXPECT_EQ(r.status, exit_failed);
    const auto at = r.out.find("sandbox kept at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const fs::path kept = r.out.substr(at + 16, r.out.find('\n', at) - at - 16);
    EXPECT_TRUE(fs::exists(kept / ".zop" / "veskery" / "idle-agent" / "info.json"));
    fs::remove_all(kept);
}

TEST_F(runner, interrupt_kills_tools_removes_sandboxes_and_reports_partially) {
    for (const char* signal : {"INT", "TERM"}) {
        const fs::path junit = tmp / "partial.xml";
        const SuiteRun r =
            run(SELFTEST_SUITE, {"--repeat", "4", "--test-threads", "2", "--junit", junit.string()},
                {{"HOOK_CHAIN_VARIANT", "interrupts-suite"},
                 {"INTERRUPT_ONCE_DIR", (tmp / "once").string()},
                 {"INTERRUPT_SIGNAL", signal}});
        EXPECT_EQ(r.status, exit_interrupted) << r.out;
        EXPECT_TRUE(r.says("\ninterrupted: ")) << r.out;
        EXPECT_TRUE(r.last_line().starts_with("result: ")) << r.out;
        EXPECT_TRUE(r.junit) << "no readable JUnit report";
        fs::remove_all(tmp / "once");
    }
}

TEST_F(runner, registry_flags_turn_each_result_around) {
    // should_fail inverts the result and says why when the case passed; ignored never runs it.
    const SuiteRun all = run(FLAGGED_SUITE, {});
    EXPECT_EQ(all.status, exit_failed) << all.out;
    ASSERT_TRUE(all.junit);
    EXPECT_EQ(all.cases(junit_result::passed),
              (std::vector<std::string>{"passes", "should_fail_fails"}));
    EXPECT_EQ(all.cases(junit_result::failed),
              (std::vector<std::string>{"fails", "should_fail_passes"}));
    EXPECT_EQ(all.cases(junit_result::skipped), std::vector<std::string>{"ignored"});
    const auto message = [&](std::string_view name) {
        const auto* test = all.junit->find(name);
        return test == nullptr ? "(no such case)" : test->message;
    };
    EXPECT_EQ(message("fails"), "this case fails");
    EXPECT_EQ(message("should_fail_passes"), "case passed but was expected to fail");
    EXPECT_EQ(message("ignored"), "ignored");
    EXPECT_EQ(all.last_line(), "result: 2 passed, 2 failed");

    // The status follows the flagged results, not the raw ones.
    const struct {
        std::string name;
        int status;
    } alone[] = {{"should_fail_fails", exit_passed},
                 {"should_fail_passes", exit_failed},
                 {"ignored", exit_passed}};
    for (const auto& c : alone)
        EXPECT_EQ(run(FLAGGED_SUITE, {"--exact", c.name}).status, c.status) << c.name;
}
