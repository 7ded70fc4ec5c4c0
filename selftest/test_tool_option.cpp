// --tool, seen from outside and from inside: both suites check another tool without a rebuild,
// refuse a tool that cannot run before any case starts, and hand the chosen path to the host
// settings and to every tool command.
#include "suite_run.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <gtest/gtest.h>

using namespace hook_chain;
using hook_chain::selftest::suite_run;
namespace fs = std::filesystem;

namespace {

using tool_option = selftest::suite_run_fixture;

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

// The suite built against a path that does not exist, and the contract built against the
// variant dispatcher, both run the real vesk when told to.
TEST_F(tool_option, runs_both_suites_against_the_chosen_tool) {
    const struct {
        const char* suite;
        const char* last;
    } suites[] = {
        {MISSING_TOOL_SUITE, "result: 7 passed, 0 failed"},
        {CONTRACT_SUITE, "result: 20 passed, 0 failed"},
    };
    for (const auto& s : suites) {
        // A variant that fails everything: only the real tool passes, so a run that still went
        // through the dispatcher would show.
        const suite_run r =
            run(s.suite, {"--tool", VESK_PATH}, {{"HOOK_CHAIN_VARIANT", "check-exits-1"}});
        EXPECT_EQ(r.status, 0) << s.suite << "\n" << r.out;
        EXPECT_EQ(first_line(r.out).substr(first_line(r.out).find(" against ")),
                  std::string(" against ") + VESK_PATH)
            << r.out;
        EXPECT_EQ(r.last_line(), s.last);
    }
}

TEST_F(tool_option, a_tool_that_cannot_run_is_a_usage_error_before_any_case) {
    const fs::path missing = tmp / "no-such-vesk";
    const struct {
        std::string tool;
        const char* says;
    } tools[] = {
        {missing.string(), "No such file or directory"},
        {tmp.string(), "is a folder"},
        {NOT_EXECUTABLE_PATH, "is not executable"},
    };
    for (const char* suite : {SELFTEST_SUITE, CONTRACT_SUITE}) {
        for (const auto& t : tools) {
            const suite_run r = run(suite, {"--tool", t.tool});
            EXPECT_EQ(r.status, 2) << suite << " --tool " << t.tool << "\n" << r.out;
            EXPECT_EQ(r.out, "") << "no case may run";
            EXPECT_NE(r.err.find("--tool"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(t.says), std::string::npos) << r.err;
        }
    }
}

// What the runner sets is what the sandbox writes for the host and what every command starts.
TEST(tool_path, host_settings_and_commands_use_the_chosen_tool) {
    const fs::path built = tool_path();
    const fs::path chosen = "/opt/other tools/vesk";
    set_tool_path(chosen);
    {
        SandboxHome home = setup_home();
        EXPECT_EQ(read_text_file(home.path() / ".claude" / "settings.json"),
                  host_settings_text(chosen.string()));
        EXPECT_EQ(tool_command(home.path()).program, chosen);
    }
    set_tool_path(built);
    EXPECT_EQ(tool_path(), built);
}
