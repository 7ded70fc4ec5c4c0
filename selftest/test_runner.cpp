// The runner seen from outside: builds of the suite run as child processes against the real
// tool, faulty variants of it, and tools that cannot be started, each in a private TMPDIR so
// that a sandbox left behind is seen.
#include "suite_run.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace hook_chain;
using hook_chain::selftest::SuiteRun;
using hook_chain::selftest::well_formed_xml;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> all_cases = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

class Runner : public selftest::SuiteRunTest {
protected:
    SuiteRun selftest(std::vector<std::string> args, std::string variant = "") {
        return run(SELFTEST_SUITE, std::move(args), {{"HOOK_CHAIN_VARIANT", variant}});
    }
};

} // namespace

TEST_F(Runner, ListsTheCasesSortedByName) {
    const SuiteRun r = selftest({"--list"});
    EXPECT_EQ(r.status, 0);
    std::string expected;
    for (const auto& name : all_cases)
        expected += name + "\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(Runner, AllCasesPassAgainstTheRealToolAndTheLastLineSaysSo) {
    const SuiteRun r = selftest({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.cases_marked("ok"), all_cases);
    EXPECT_EQ(r.last_line(), "result: 7 passed, 0 failed");

    const SuiteRun repeated = selftest({"--repeat", "3", "--test-threads", "3", "--shuffle"});
    EXPECT_EQ(repeated.status, 0) << repeated.out;
    EXPECT_TRUE(repeated.says("shuffling with --seed "));
    EXPECT_EQ(repeated.last_line(), "result: 21 passed, 0 failed");
}

TEST_F(Runner, SelectsCasesByFilterExactNameAndSkip) {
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
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.cases_marked("ok"), c.run) << c.args.front();
        EXPECT_EQ(r.last_line(), "result: " + std::to_string(c.run.size()) + " passed, 0 failed");
    }
}

TEST_F(Runner, OneFailingCaseDoesNotStopTheOthers) {
    const SuiteRun r = selftest({}, "check-exits-1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.cases_marked("ok"), (std::vector<std::string>{"hook_idle_leaves_messages_for_poll",
                                                              "hook_idle_sets_idle_ready"}));
    EXPECT_EQ(r.cases_marked("FAILED").size(), 5u);
    EXPECT_TRUE(r.says("hook-check should always exit 0: expected 0, got 1"));
    EXPECT_EQ(r.last_line(), "result: 2 passed, 5 failed");
}

TEST_F(Runner, FailureReportCarriesTheTranscriptOfEachToolRun) {
    const SuiteRun r = selftest({"--exact", "full_hook_chain_deliver_check_idle"}, "garbage-fails");
    EXPECT_EQ(r.status, 1);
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

TEST_F(Runner, RepeatedFailureIsShownOnceInFull) {
    const SuiteRun r =
        selftest({"--repeat", "3", "--exact", "hook_check_clears_idle_ready"}, "check-exits-1");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.last_line(), "result: 0 passed, 3 failed");
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("\nassertion failed: expected 0, got 1\n"), 1u) << r.out;
    EXPECT_EQ(count("  tool run 1 of 1 ("), 1u) << r.out;
    EXPECT_TRUE(r.says("---- hook_check_clears_idle_ready #1 ----\nassertion failed: "));
    for (const char* later : {"#2", "#3"})
        EXPECT_TRUE(r.says(std::string("---- hook_check_clears_idle_ready ") + later +
                           " ----\nthe same failure as hook_check_clears_idle_ready #1\n"))
            << r.out;
}

TEST_F(Runner, TranscriptsStayShortWhateverTheToolPrints) {
    const SuiteRun r = selftest({}, "floods-and-fails");
    EXPECT_EQ(r.status, 1);
    // The note on the line break is about what the tool printed, not about the cut copy.
    EXPECT_TRUE(r.says(" more bytes cut]\n    stderr:\n")) << r.out;
    EXPECT_TRUE(r.says(" more bytes cut]\n      (no line break at the end)\n")) << r.out;
    // Seven cases and 200 KB on each stream of each run; the report keeps a few KiB of each
    // stream and of each message.
    EXPECT_LT(r.out.size(), 7u * 24 * 1024);
}

TEST_F(Runner, JUnitReportIsWellFormedWhateverTheToolPrints) {
    const fs::path passing = tmp / "passing.xml", failing = tmp / "failing.xml";
    EXPECT_EQ(selftest({"--junit", passing.string()}).status, 0);
    EXPECT_EQ(selftest({"--junit", failing.string()}, "garbage-fails").status, 1);
    ASSERT_TRUE(well_formed_xml(passing));
    ASSERT_TRUE(well_formed_xml(failing));
    const std::string xml = read_text_file(failing);
    EXPECT_NE(xml.find(R"(tests="7" failures="7")"), std::string::npos);
    EXPECT_NE(xml.find("&lt;x a=&quot;1&quot;&gt;&amp;amp;"), std::string::npos);
    EXPECT_EQ(read_text_file(passing).find("<failure"), std::string::npos);
}

TEST_F(Runner, ToolThatNeverExitsFailsAtTheTimeout) {
    const SuiteRun r =
        selftest({"--timeout", "1", "--exact", "hook_idle_sets_idle_ready"}, "never-exits");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.says("hook_chain_variant_tool hook-idle did not exit within 1 s; it was "
                       "killed with its process group ("))
        << r.out;
    EXPECT_TRUE(r.says(")\n  at tests/hook_chain.cpp:")) << r.out;
    EXPECT_TRUE(r.says("    result: timed out after 1 s, killed with its process group\n"));
}

TEST_F(Runner, ToolThatCannotStartFailsEveryCaseWithTheSpawnText) {
    const SuiteRun missing = run(MISSING_TOOL_SUITE, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.last_line(), "result: 0 passed, 7 failed");
    const std::string reason =
        std::string("cannot start ") + MISSING_TOOL_PATH + ": No such file or directory";
    for (const auto* text :
         {"failed to spawn hook-check: ", "failed to spawn hook-idle: ", "deliver failed: "})
        EXPECT_TRUE(missing.says(text + reason + "\n  at tests/hook_chain.cpp:")) << text;

    const SuiteRun unexecutable =
        run(UNEXECUTABLE_TOOL_SUITE, {"--exact", "hook_idle_sets_idle_ready"});
    EXPECT_EQ(unexecutable.status, 1);
    EXPECT_TRUE(unexecutable.says("failed to spawn hook-idle: cannot start ")) << unexecutable.out;
    EXPECT_TRUE(unexecutable.says("Permission denied"));
}

TEST_F(Runner, UsageErrorsExitTwoAndHelpAndVersionExitZero) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"},
                                                 {"--test-threads", "0"},
                                                 {"--repeat", "x"},
                                                 {"--timeout", "-1"},
                                                 {"--timeout", "1e300"},
                                                 {"--output-limit", "0"},
                                                 {"--output-limit", "-1"},
                                                 {"--output-limit", "1.5M"},
                                                 {"--output-limit", "64Q"},
                                                 {"--output-limit", "17179869184G"}})
        EXPECT_EQ(selftest(args).status, 2) << args.front();
    const SuiteRun help = selftest({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const auto* option :
         {"--exact", "--skip", "--list", "--test-threads", "--timeout", "--output-limit", "--junit",
          "--keep", "--repeat", "--shuffle", "--seed"})
        EXPECT_TRUE(help.says(option)) << option;
    const SuiteRun version = selftest({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("hook_chain "));
}

TEST_F(Runner, KeepLeavesFailedSandboxesForInspection) {
    const SuiteRun r =
        selftest({"--keep", "--exact", "hook_check_clears_idle_ready"}, "check-exits-1");
    EXPECT_EQ(r.status, 1);
    const auto at = r.out.find("sandbox kept at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const fs::path kept = r.out.substr(at + 16, r.out.find('\n', at) - at - 16);
    EXPECT_TRUE(fs::exists(kept / ".zop" / "veskery" / "idle-agent" / "info.json"));
    fs::remove_all(kept);
}

TEST_F(Runner, InterruptKillsToolsRemovesSandboxesAndReportsPartially) {
    // In the last round the interrupted tool moves into the suite's process group and ignores
    // signals: only a kill of the tool itself ends it, and the suite must not wait for it.
    for (const auto& [signal, escape] :
         {std::pair{"INT", ""}, std::pair{"TERM", ""}, std::pair{"INT", "1"}}) {
        const fs::path junit = tmp / "partial.xml";
        const SuiteRun r =
            run(SELFTEST_SUITE, {"--repeat", "4", "--test-threads", "2", "--junit", junit.string()},
                {{"HOOK_CHAIN_VARIANT", "interrupts-suite"},
                 {"INTERRUPT_ONCE_DIR", (tmp / "once").string()},
                 {"INTERRUPT_SIGNAL", signal},
                 {"INTERRUPT_ESCAPE", escape}});
        EXPECT_EQ(r.status, 130) << r.out;
        EXPECT_TRUE(r.says("\ninterrupted: ")) << r.out;
        EXPECT_TRUE(r.last_line().starts_with("result: ")) << r.out;
        EXPECT_TRUE(well_formed_xml(junit));
        fs::remove_all(tmp / "once");
    }
}
