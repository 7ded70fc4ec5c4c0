// The runner seen from outside: builds of the suite run as child processes against the real
// tool, faulty variants of it, and tools that cannot be started, each in a private TMPDIR so
// that a sandbox left behind is seen.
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
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> all_cases = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

struct SuiteRun {
    std::string out;
    std::string err;
    int status;

    std::string last_line() const {
        std::string text = out;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }
    bool says(std::string_view text) const { return out.find(text) != std::string::npos; }
    std::vector<std::string> cases_marked(std::string_view word) const {
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(word))
                names.push_back(line.substr(7, line.find(" (") - 7));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Processes still carrying `tag` in their environment: anything the suite left running.
std::vector<pid_t> processes_tagged(const std::string& tag) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::ifstream stat(entry.path() / "stat");
        std::string env((std::istreambuf_iterator<char>(environ)), {}), state;
        std::getline(stat, state);
        const bool zombie = state.find(") Z ") != std::string::npos;
        if (!zombie && env.find(tag) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hook_chain_runner-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        tag = "HOOK_CHAIN_RUNNER_TAG=" + tmp.filename().string();
    }
    void TearDown() override {
        // Nothing may be left: no sandbox in the suite's TMPDIR, no process it started.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with("hook_chain-"))
                left.push_back(entry.path());
        EXPECT_EQ(left, std::vector<std::string>{});
        std::vector<pid_t> running;
        for (int i = 0; i < 300 && !(running = processes_tagged(tag)).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running, std::vector<pid_t>{});
        fs::remove_all(tmp);
    }

    SuiteRun run(const std::string& suite, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
        Command command{suite, std::move(args), std::move(env)};
        command.set_env("TMPDIR", tmp.string())
            .set_env("HOOK_CHAIN_RUNNER_TAG", tmp.filename().string())
            .set_env("NO_COLOR", "1");
        const Completion done = run_process(command, "", 240s);
        EXPECT_FALSE(done.timed_out);
        return {done.out, done.err, done.exit_code};
    }

    SuiteRun selftest(std::vector<std::string> args, std::string variant = "") {
        return run(SELFTEST_SUITE, std::move(args), {{"HOOK_CHAIN_VARIANT", variant}});
    }

    fs::path tmp;
    std::string tag;
};

bool well_formed_xml(const fs::path& file) {
    Command python{"/usr/bin/python3",
                   {"-c", "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])", file.string()},
                   {}};
    const Completion done = run_process(python, "");
    if (done.exit_code != 0)
        ADD_FAILURE() << done.err;
    return done.exit_code == 0;
}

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

TEST_F(Runner, TranscriptsStayShortWhateverTheToolPrints) {
    const SuiteRun r = selftest({}, "floods-and-fails");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.says("more bytes cut]"));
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
    EXPECT_TRUE(r.says("hook_chain_variant_tool hook-idle did not exit within 1 s; its process "
                       "group was killed ("))
        << r.out;
    EXPECT_TRUE(r.says("    result: timed out after 1 s, process group killed\n"));
}

TEST_F(Runner, ToolThatCannotStartFailsEveryCaseWithTheSpawnText) {
    const SuiteRun missing = run(MISSING_TOOL_SUITE, {});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.last_line(), "result: 0 passed, 7 failed");
    const std::string reason =
        std::string("cannot start ") + MISSING_TOOL_PATH + ": No such file or directory";
    for (const auto* text :
         {"failed to spawn hook-check: ", "failed to spawn hook-idle: ", "deliver failed: "})
        EXPECT_TRUE(missing.says(text + reason)) << text;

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
                                                 {"--timeout", "-1"}})
        EXPECT_EQ(selftest(args).status, 2) << args.front();
    const SuiteRun help = selftest({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const auto* option : {"--exact", "--skip", "--list", "--test-threads", "--timeout",
                               "--junit", "--keep", "--repeat", "--shuffle", "--seed"})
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
    for (const char* signal : {"INT", "TERM"}) {
        const fs::path junit = tmp / "partial.xml";
        const SuiteRun r =
            run(SELFTEST_SUITE, {"--repeat", "4", "--test-threads", "2", "--junit", junit.string()},
                {{"HOOK_CHAIN_VARIANT", "interrupts-suite"},
                 {"INTERRUPT_ONCE_DIR", (tmp / "once").string()},
                 {"INTERRUPT_SIGNAL", signal}});
        EXPECT_EQ(r.status, 130) << r.out;
        EXPECT_TRUE(r.says("\ninterrupted: ")) << r.out;
        EXPECT_TRUE(r.last_line().starts_with("result: ")) << r.out;
        EXPECT_TRUE(well_formed_xml(junit));
        fs::remove_all(tmp / "once");
    }
}
