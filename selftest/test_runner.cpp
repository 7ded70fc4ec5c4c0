// The runner seen from outside: builds of the suite run as child processes against the real
// tool, faulty variants of it, and tools that cannot be started, each in a private TMPDIR so
// that a sandbox left behind is seen.
#include "suite_run.hpp"
#include "support/files.hpp"
#include "support/process.hpp"
#include "support/runner.hpp"
#include "support/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace hook_chain;
using hook_chain::selftest::junit_result;
using hook_chain::selftest::spawn_env;
using hook_chain::selftest::suite_run;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts suite binaries through the fixture's run, then compares exit status, printed report and
// parsed JUnit results with what each situation calls for. The selftest helper chooses the tool's
// fault through an environment variable, while suites built with an unusable tool or with registry
// flags are run directly. Tests that need standard output full or closed spawn the binary
// themselves. This sorted list of cases is the shared yardstick: a case added to the suite changes
// it as well as the counts written out below, such as 7 passed, 21 for three rounds, and 2 passed
// with 5 failed.
const std::vector<std::string> all_cases = {
    "full_hook_chain_deliver_check_idle", "hook_check_clears_idle_ready",
    "hook_check_drains_pending_message",  "hook_check_no_messages_returns_empty",
    "hook_idle_leaves_messages_for_poll", "hook_idle_sets_idle_ready",
    "session_cache_populated_on_lookup"};

// run, tmp and tag come from the base fixture. Its checks cover sandboxes left behind too, so a
// test that asks for a kept sandbox removes it by hand.
class runner : public selftest::suite_run_fixture {
protected:
    suite_run selftest(std::vector<std::string> args, std::string variant = "") {
        return run(SELFTEST_SUITE, std::move(args), {{"HOOK_CHAIN_VARIANT", variant}});
    }
};

} // namespace

TEST_F(runner, lists_the_cases_sorted_by_name) {
    const suite_run r = selftest({"--list"});
    EXPECT_EQ(r.status, exit_passed);
    std::string expected;
    for (const auto& name : all_cases) {
        expected += name + "\n";
    }
    EXPECT_EQ(r.out, expected);
}

TEST_F(runner, all_cases_pass_against_the_real_tool_and_the_last_line_says_so) {
    const suite_run r = selftest({});
    EXPECT_EQ(r.status, exit_passed) << r.out;
    EXPECT_EQ(r.cases(junit_result::passed), all_cases);
    EXPECT_EQ(r.last_line(), "result: 7 passed, 0 failed");

    // Three rounds of seven cases make the 21 in the last line. No seed is given, so the runner
    // picks one and must print it for the order to be repeatable. With a random order and three
    // threads, only the totals are compared here.
    const suite_run repeated = selftest({"--repeat", "3", "--test-threads", "3", "--shuffle"});
    EXPECT_EQ(repeated.status, exit_passed) << repeated.out;
    EXPECT_TRUE(repeated.says("shuffling with --seed "));
    EXPECT_EQ(repeated.last_line(), "result: 21 passed, 0 failed");
}

TEST_F(runner, selects_cases_by_filter_exact_name_and_skip) {
    // run lists the cases that must pass, in sorted order. Filters add up, so a name needs to
    // match just one of them, while --exact asks for the whole name. Two rows select nothing, and
    // that still counts as a passed run with 0 passed, 0 failed.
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
        const suite_run r = selftest(c.args);
        EXPECT_EQ(r.status, exit_passed) << r.out;
        EXPECT_EQ(r.cases(junit_result::passed), c.run) << c.args.front();
        EXPECT_EQ(r.last_line(), "result: " + std::to_string(c.run.size()) + " passed, 0 failed");
    }
}

TEST_F(runner, one_failing_case_does_not_stop_the_others) {
    const suite_run r = selftest({}, "check-exits-1");
    EXPECT_EQ(r.status, exit_failed);
    // The two cases named here and the five failures add up to the seven cases, which shows that
    // none was dropped after the first failure.
    EXPECT_EQ(r.cases(junit_result::passed),
              (std::vector<std::string>{"hook_idle_leaves_messages_for_poll",
                                        "hook_idle_sets_idle_ready"}));
    EXPECT_EQ(r.cases(junit_result::failed).size(), 5u);
    EXPECT_TRUE(r.says("hook-check should always exit 0: expected 0, got 1"));
    EXPECT_EQ(r.last_line(), "result: 2 passed, 5 failed");
}

TEST_F(runner, failure_report_carries_the_transcript_of_each_tool_run) {
    const suite_run r =
        selftest({"--exact", "full_hook_chain_deliver_check_idle"}, "garbage-fails");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(r.says("---- full_hook_chain_deliver_check_idle ----\n"
                       "delivered-messages-reach-the-agent: deliver should exit 0, stderr: second "
                       "stream \\x00 nul\n: expected 0, got 1\n  at tests/hook_chain.cpp:"))
        << r.out;
    EXPECT_TRUE(r.says("  tool run 1 of 1 ("));
    EXPECT_TRUE(
        r.says(" deliver chain-agent test-sender\n    stdin:\n      | Chain test message\n"));
    EXPECT_TRUE(r.says("    result: exit 1\n"));
    EXPECT_TRUE(r.says("      | second stream \\x00 nul\n"));
    // Control bytes appear as \x and two digits, so an escape sequence from the tool cannot act on
    // the terminal. EF BF BD is U+FFFD, the replacement character, in UTF-8. Markup such as ]]>
    // and &amp; stays as it is, because this report is plain text; the JUnit test looks at the
    // same variant's output after escaping.
    EXPECT_TRUE(
        r.says("      | \\x01\\x1b[31mred\xEF\xBF\xBD\xEF\xBF\xBD ]]> <x a=\"1\">&amp; \\x0d\n"));
}

TEST_F(runner, repeated_failure_is_shown_once_in_full) {
    const suite_run r =
        selftest({"--repeat", "3", "--exact", "hook_check_clears_idle_ready"}, "check-exits-1");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.last_line(), "result: 0 passed, 3 failed");
    // Counts matches in the report, moving on one character after each hit. says could show only
    // that a text is there, not that it is there once.
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        for (auto at = r.out.find(text); at != std::string::npos; at = r.out.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    // The message, after the promise the runner puts before it.
    EXPECT_EQ(count("\ncheck-marks-the-agent-busy: assertion failed: expected 0, got 1\n"), 1u)
        << r.out;
    EXPECT_EQ(count("  tool run 1 of 1 ("), 1u) << r.out;
    EXPECT_TRUE(r.says("---- hook_check_clears_idle_ready #1 ----\n"
                       "check-marks-the-agent-busy: assertion failed: "));
    for (const char* later : {"#2", "#3"}) {
        EXPECT_TRUE(r.says(std::string("---- hook_check_clears_idle_ready ") + later +
                           " ----\nthe same failure as hook_check_clears_idle_ready #1\n"))
            << r.out;
    }
}

TEST_F(runner, transcripts_stay_short_whatever_the_tool_prints) {
    // The final bound is 7 * 24 * 1024 = 172032 bytes for the whole report, so even one uncut
    // stream of 200 KB would break it.
    const suite_run r = selftest({}, "floods-and-fails");
    EXPECT_EQ(r.status, exit_failed);
    // The note on the line break is about what the tool printed, not about the cut copy.
    EXPECT_TRUE(r.says(" more bytes cut]\n    stderr:\n")) << r.out;
    EXPECT_TRUE(r.says(" more bytes cut]\n      (no line break at the end)\n")) << r.out;
    // Seven cases and 200 KB on each stream of each run; the report keeps a few KiB of each
    // stream and of each message.
    EXPECT_LT(r.out.size(), 7u * 24 * 1024);
}

TEST_F(runner, junit_report_is_well_formed_whatever_the_tool_prints) {
    const fs::path passing = tmp / "passing.xml", failing = tmp / "failing.xml";
    const suite_run passed = selftest({"--junit", passing.string()});
    EXPECT_EQ(passed.status, exit_passed);
    ASSERT_TRUE(passed.junit);
    EXPECT_EQ(passed.cases(junit_result::passed), all_cases);

    const suite_run failed = selftest({"--junit", failing.string()}, "garbage-fails");
    EXPECT_EQ(failed.status, exit_failed);
    ASSERT_TRUE(failed.junit);
    EXPECT_EQ(failed.cases(junit_result::failed), all_cases);
    const std::string xml = read_text_file(failing);
    EXPECT_NE(xml.find(R"(tests="7" failures="7")"), std::string::npos);
    // The tool prints the characters &amp; themselves, so the file has to hold &amp;amp;. Escaping
    // only the angle brackets and quotes would let a reader turn the tool's five characters into a
    // single &.
    EXPECT_NE(xml.find("&lt;x a=&quot;1&quot;&gt;&amp;amp;"), std::string::npos);
    // A parser gives the message back whole, its line feed too; only what XML cannot carry
    // (here a NUL) reads as U+FFFD.
    const auto* chain = failed.junit->find("full_hook_chain_deliver_check_idle");
    ASSERT_NE(chain, nullptr);
    // The same NUL shows as \x00 in the printed report, but XML has no way to carry it, even as a
    // reference. The line feed survives in an attribute only when written as a character
    // reference, since a parser turns a raw one into a space.
    EXPECT_EQ(chain->message, "delivered-messages-reach-the-agent: deliver should exit 0, stderr: "
                              "second stream \xEF\xBF\xBD nul\n: expected 0, got 1");
    EXPECT_TRUE(chain->details.starts_with(chain->message + "\n  at tests/hook_chain.cpp:"))
        << chain->details;
    // A parser reads a raw carriage return followed by a line feed as a line feed alone, so
    // finding \r\n here proves the return was written as a character reference.
    EXPECT_NE(chain->details.find("\xEF\xBF\xBD ]]> <x a=\"1\">&amp; \r\n"), std::string::npos)
        << chain->details;
}

TEST_F(runner, tool_that_never_exits_fails_at_the_timeout) {
    // The limit is one second, so the test waits at least that long. The variant does not exit by
    // itself, which leaves the runner's kill as the way for the case to end.
    const suite_run r =
        selftest({"--timeout", "1", "--exact", "hook_idle_sets_idle_ready"}, "never-exits");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_TRUE(
        r.says("hook_chain_variant_tool hook-idle did not exit within 1 s (--timeout); it was "
               "killed with its process group ("))
        << r.out;
    EXPECT_TRUE(r.says(")\n  at tests/hook_chain.cpp:")) << r.out;
    EXPECT_TRUE(
        r.says("    result: timed out after 1 s (--timeout), killed with its process group\n"));
}

// The built-in tool is checked like --tool: before any case, with the path and the reason.
TEST_F(runner, built_in_tool_that_cannot_run_is_a_usage_error_before_any_case) {
    const struct {
        const char* suite;
        std::string says;
    } suites[] = {
        {MISSING_TOOL_SUITE, std::string("hook_chain: the built-in tool cannot run: cannot use ") +
                                 MISSING_TOOL_PATH + ": No such file or directory"},
        {UNEXECUTABLE_TOOL_SUITE, std::string("hook_chain: the built-in tool cannot run: ") +
                                      NOT_EXECUTABLE_PATH + " is not executable"},
    };
    for (const auto& s : suites) {
        const suite_run r = run(s.suite, {});
        EXPECT_EQ(r.status, exit_usage) << r.out;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(s.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--tool PATH"), std::string::npos) << r.err;
        EXPECT_FALSE(r.junit) << "no case may run";
    }
    // Listing runs no tool: it needs none.
    EXPECT_EQ(run(MISSING_TOOL_SUITE, {"--list", "hook_idle_sets"}).out,
              "hook_idle_sets_idle_ready\n");
}

// The table of refused words is tested in process (test_options.cpp); here, that a refusal
// reaches the user: status 2, the reason on stderr, nothing run, no report written.
TEST_F(runner, bad_options_are_refused_before_anything_runs) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--timeout", "-1"}, R"(--timeout: "-1" is negative)"},
        {{"--junit", (tmp / "missing" / "r.xml").string()},
         "--junit: cannot write a file in the folder " + (tmp / "missing").string()},
    };
    for (const auto& c : cases) {
        const suite_run r = selftest(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message; // nothing ran
    }
    // A bad --junit folder is refused even though listing runs no case, so the names are not
    // printed.
    EXPECT_EQ(selftest({"--list", "--junit", (tmp / "missing" / "r.xml").string()}).out, "");

    // Good words reach the run: the largest seed is taken and printed.
    const suite_run seeded = selftest({"--seed", "18446744073709551615", "nothing"});
    // The filter word matches no case, so this run has nothing to do and passes; it is there to
    // show that 2^64 - 1 gets through from the command line to the printed line.
    EXPECT_EQ(seeded.status, 0) << seeded.err;
    EXPECT_TRUE(seeded.says("shuffling with --seed 18446744073709551615\n"));
}

TEST_F(runner, help_and_version_exit_zero) {
    const suite_run help = selftest({"--help"});
    EXPECT_EQ(help.status, exit_passed);
    for (const auto* option :
         {"--exact", "--skip", "--list", "--test-threads", "--timeout", "--output-limit", "--junit",
          "--keep", "--repeat", "--shuffle", "--seed"}) {
        EXPECT_TRUE(help.says(option)) << option;
    }
    EXPECT_TRUE(help.says("3 when the report could not be written"));
    const suite_run version = selftest({"--version"});
    EXPECT_EQ(version.status, exit_passed);
    EXPECT_TRUE(version.out.starts_with("hook_chain "));
}

TEST_F(runner, junit_report_lands_where_it_is_pointed) {
    auto with_junit = [&](const fs::path& file) {
        return selftest({"--exact", "hook_idle_sets_idle_ready", "--junit", file.string()});
    };
    // Checks both ends of the text: a cut report loses the closing tag, and other output mixed in
    // before or after spoils the first or last characters.
    auto is_report = [](const std::string& text) {
        return text.starts_with("<?xml ") && text.ends_with("</testsuites>\n");
    };

    // A regular file is replaced whole.
    write_file(tmp / "r.xml", "old");
    EXPECT_EQ(with_junit(tmp / "r.xml").status, 0);
    EXPECT_TRUE(is_report(read_text_file(tmp / "r.xml")));

    // A link writes its target, whether the target exists yet or not; the link stays a link.
    write_file(tmp / "target.xml", "old");
    // The first link holds a relative name, which is resolved from the link's own folder; the
    // second holds an absolute path to a file that does not exist yet. Renaming a finished file
    // over the link's own name would turn the link into a regular file, which the is_symlink
    // checks catch.
    fs::create_symlink("target.xml", tmp / "link.xml");
    fs::create_symlink(tmp / "new.xml", tmp / "dangling.xml");
    EXPECT_EQ(with_junit(tmp / "link.xml").status, 0);
    EXPECT_EQ(with_junit(tmp / "dangling.xml").status, 0);
    EXPECT_TRUE(fs::is_symlink(tmp / "link.xml"));
    EXPECT_TRUE(fs::is_symlink(tmp / "dangling.xml"));
    EXPECT_TRUE(is_report(read_text_file(tmp / "target.xml")));
    EXPECT_TRUE(is_report(read_text_file(tmp / "new.xml")));

    // A FIFO is written in place, to whoever reads it.
    const fs::path fifo = tmp / "fifo.xml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened before the suite starts. O_NONBLOCK lets this open return with no
    // writer present, and a writer then finds a reader waiting.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // The reader drains the FIFO while the suite is still running; with nobody reading, a report
    // larger than the pipe's buffer would block the writer and the test with it.
    auto received = std::async(std::launch::async, [reader] {
        std::string text;
        char buffer[4096];
        // poll waits up to 60 seconds for data, which bounds the wait if no report arrives. A read
        // of 0 means the writer has closed, so the text is complete; EAGAIN and EINTR only mean
        // trying again.
        for (pollfd ready{reader, POLLIN, 0}; ::poll(&ready, 1, 60000) > 0;) {
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
            if (n > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(reader);
        return text;
    });
    EXPECT_EQ(with_junit(fifo).status, 0);
    EXPECT_TRUE(is_report(received.get()));
    // Still a FIFO: a rename over this name would have put an ordinary file in its place.
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Standard output takes the XML alone; the human report moves to standard error.
    for (const char* stream : {"/dev/stdout", "-"}) {
        const suite_run out = with_junit(stream);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(is_report(out.out)) << out.out;
        EXPECT_TRUE(out.err.ends_with("\nresult: 1 passed, 0 failed\n")) << out.err;
        EXPECT_NE(out.err.find("ok     hook_idle_sets_idle_ready ("), std::string::npos) << out.err;
    }

    // Nothing else was left in the folder: no temporary file, no replaced link.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        names.insert(entry.path().filename().string());
    }
    // The set is compared for equality, so it must grow when this test makes another file in tmp.
    // The two stream targets leave no entry, not even a file named -.
    EXPECT_EQ(names, (std::set<std::string>{"r.xml", "target.xml", "link.xml", "dangling.xml",
                                            "new.xml", "fifo.xml"}));
}

TEST_F(runner, report_that_cannot_be_written_exits_three_with_the_reason) {
    // The JUnit file fails after the run: the reason on stderr, the last line unchanged.
    const suite_run junit =
        selftest({"--exact", "hook_idle_sets_idle_ready", "--junit", "/dev/full"});
    // /dev/full can be opened but fails writes with ENOSPC, so the trouble shows up only once the
    // report is written out.
    EXPECT_EQ(junit.status, 3);
    EXPECT_EQ(junit.err,
              "hook_chain: cannot write the JUnit report /dev/full: No space left on device\n");
    EXPECT_EQ(junit.last_line(), "result: 1 passed, 0 failed");

    // Standard output full, or closed.
    const fs::path err = tmp / "stderr.txt";
    // The empty entry stands for a closed standard output: *out is then the terminating zero, and
    // the branch below closes the descriptor instead of opening a path. Both setups are made with
    // spawn actions, as they must be in place before the suite starts.
    for (const char* out : {"/dev/full", ""}) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (*out) {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out, O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        spawn_env env({"TMPDIR=" + tmp.string(), tag});
        const char* argv[] = {SELFTEST_SUITE, "--exact", "hook_idle_sets_idle_ready", nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, SELFTEST_SUITE, &actions, nullptr, const_cast<char**>(argv),
                                env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // WIFEXITED comes first because WEXITSTATUS means something only after a normal exit; a
        // child killed by a signal must fail the check.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << out << " " << status;
        EXPECT_EQ(read_text_file(err),
                  *out ? "hook_chain: cannot write the report to standard output: No space left "
                         "on device\n"
                       : "hook_chain: standard output is closed; the report has nowhere to go\n");
    }
    fs::remove(err);
}

TEST_F(runner, machine_problems_are_errors_naming_path_and_variable) {
    // missing is never created, which makes it a TMPDIR no sandbox can go into. The report is
    // placed beside it, in a folder that exists, so it can still be written.
    const fs::path missing = tmp / "missing", junit = tmp / "errors.xml";
    const suite_run r = run(SELFTEST_SUITE, {"--junit", junit.string()}, {{"TMPDIR", missing}});
    // No verdict on the tool: the machine's own status.
    EXPECT_EQ(r.status, exit_machine);
    EXPECT_EQ(r.cases(junit_result::error), all_cases) << r.out;
    EXPECT_TRUE(r.says("---- hook_idle_sets_idle_ready ----\ncannot make a sandbox under " +
                       missing.string() + " (TMPDIR): No such file or directory\n"))
        << r.out;
    EXPECT_TRUE(r.says("\n7 errors: the machine could not set the case up; counted as failed\n"
                       "result: 0 passed, 7 failed\n"));
    EXPECT_EQ(r.last_line(), "result: 0 passed, 7 failed");
    ASSERT_TRUE(r.junit) << "no readable JUnit report";
    const std::string xml = read_text_file(junit);
    // The two reports count differently: the last printed line adds the seven errors to the
    // failed, while the XML keeps them apart as errors, with failures at 0.
    EXPECT_NE(xml.find(R"(tests="7" failures="0" errors="7")"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<error message=\"cannot make a sandbox under "), std::string::npos);
    EXPECT_EQ(xml.find("<failure"), std::string::npos);

    // An empty TMPDIR is unset: the sandbox goes to /tmp.
    const suite_run empty =
        run(SELFTEST_SUITE, {"--keep", "--exact", "hook_check_clears_idle_ready"},
            {{"HOOK_CHAIN_VARIANT", "check-exits-1"}, {"TMPDIR", ""}});
    EXPECT_EQ(empty.status, 1);
    const auto at = empty.out.find("sandbox kept at /tmp/hook_chain-");
    ASSERT_NE(at, std::string::npos) << empty.out;
    // The path starts 16 characters after at, the length of "sandbox kept at ", and runs to the
    // end of the line: with at being 100 and the line break at 150, it is the 34 characters from
    // 116. This sandbox lies in /tmp, outside the test's folder, so the test has to remove it.
    remove_sandbox(empty.out.substr(at + 16, empty.out.find('\n', at) - at - 16));
}

TEST_F(runner, bad_text_from_the_tool_points_at_the_line_of_the_case) {
    const suite_run r =
        selftest({"--exact", "session_cache_populated_on_lookup"}, "cache-invalid-utf8");
    EXPECT_EQ(r.status, 1);
    // The text is the C library's message for EILSEQ. The location line must follow it directly,
    // so an encoding error is tied to a source line just as a failed check is.
    EXPECT_TRUE(r.says(".session-cache: Invalid or incomplete multibyte or wide character\n"
                       "  at tests/hook_chain.cpp:"))
        << r.out;
}

TEST_F(runner, keep_leaves_failed_sandboxes_for_inspection) {
    const suite_run r =
        selftest({"--keep", "--exact", "hook_check_clears_idle_ready"}, "check-exits-1");
    EXPECT_EQ(r.status, exit_failed);
    const auto at = r.out.find("sandbox kept at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const fs::path kept = r.out.substr(at + 16, r.out.find('\n', at) - at - 16);
    // A file made during the failed case must still be there; an empty folder at the printed path
    // would not help anyone looking into the failure.
    EXPECT_TRUE(fs::exists(kept / ".zop" / "veskery" / "idle-agent" / "info.json"));
    fs::remove_all(kept);
}

TEST_F(runner, interrupt_kills_tools_removes_sandboxes_and_reports_partially) {
    // In the last round the interrupted tool moves into the suite's process group and ignores
    // signals: only a kill of the tool itself ends it, and the suite must not wait for it.
    for (const auto& [signal, escape] : {std::pair{"INT", ""}, std::pair{"TERM", ""},
                                         std::pair{"HUP", ""}, std::pair{"INT", "1"}}) {
        const fs::path junit = tmp / "partial.xml";
        // Four rounds of seven cases make 28 on two threads, so there is work left when the signal
        // comes. How many have ended by then can vary, which is why the checks below ask for a
        // result line but give no counts.
        const suite_run r =
            run(SELFTEST_SUITE, {"--repeat", "4", "--test-threads", "2", "--junit", junit.string()},
                {{"HOOK_CHAIN_VARIANT", "interrupts-suite"},
                 {"INTERRUPT_ONCE_DIR", (tmp / "once").string()},
                 {"INTERRUPT_SIGNAL", signal},
                 {"INTERRUPT_ESCAPE", escape}});
        EXPECT_EQ(r.status, exit_interrupted) << signal << "\n" << r.out;
        EXPECT_TRUE(r.says("\ninterrupted: ")) << r.out;
        EXPECT_TRUE(r.last_line().starts_with("result: ")) << r.out;
        EXPECT_TRUE(r.junit) << "no readable JUnit report";
        fs::remove_all(tmp / "once");
    }
}

TEST_F(runner, interrupted_run_keeps_only_the_sandboxes_of_failed_cases_and_names_them) {
    // One thread, registry order: the chain case fails at deliver, the next case is interrupted
    // in its hook-check.
    const suite_run r = run(SELFTEST_SUITE, {"--keep", "--test-threads", "1"},
                            {{"HOOK_CHAIN_VARIANT", "fails-then-interrupts"},
                             {"INTERRUPT_ONCE_DIR", (tmp / "once").string()},
                             {"INTERRUPT_SIGNAL", "HUP"}});
    fs::remove_all(tmp / "once");
    EXPECT_EQ(r.status, exit_interrupted) << r.out;
    // The interrupted case is not listed as failed, although it did not finish.
    EXPECT_EQ(r.cases(junit_result::failed),
              std::vector<std::string>{"full_hook_chain_deliver_check_idle"});
    const auto at = r.out.find("sandbox kept at ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Searching again from at + 1 must find nothing, which makes the kept sandbox the only one
    // named.
    EXPECT_EQ(r.out.find("sandbox kept at ", at + 1), std::string::npos) << r.out;
    const fs::path kept = r.out.substr(at + 16, r.out.find('\n', at) - at - 16);
    EXPECT_TRUE(fs::exists(kept / ".zop" / "veskery" / "chain-agent" / "info.json"));
    remove_sandbox(kept);
    // The fixture checks that the interrupted case left no sandbox and no process.
}

TEST_F(runner, registry_flags_turn_each_result_around) {
    // should_fail inverts the result and says why when the case passed; ignored never runs it.
    const suite_run all = run(FLAGGED_SUITE, {});
    EXPECT_EQ(all.status, exit_failed) << all.out;
    ASSERT_TRUE(all.junit);
    EXPECT_EQ(all.cases(junit_result::passed),
              (std::vector<std::string>{"passes", "should_fail_fails"}));
    EXPECT_EQ(all.cases(junit_result::failed),
              (std::vector<std::string>{"fails", "should_fail_passes"}));
    EXPECT_EQ(all.cases(junit_result::skipped), std::vector<std::string>{"ignored"});
    // An unknown name gives a placeholder text instead of a null pointer being followed, so a
    // missing case shows as a readable mismatch.
    const auto message = [&](std::string_view name) {
        const auto* test = all.junit->find(name);
        return test == nullptr ? "(no such case)" : test->message;
    };
    EXPECT_EQ(message("fails"), "this case fails");
    EXPECT_EQ(message("should_fail_passes"), "case passed but was expected to fail");
    EXPECT_EQ(message("ignored"), "ignored");
    // Five cases, yet only 2 and 2 are counted: the ignored one appears in neither number.
    EXPECT_EQ(all.last_line(), "result: 2 passed, 2 failed");

    // The status follows the flagged results, not the raw ones.
    const struct {
        std::string name;
        int status;
    } alone[] = {{"should_fail_fails", exit_passed},
                 {"should_fail_passes", exit_failed},
                 {"ignored", exit_passed}};
    for (const auto& c : alone) {
        EXPECT_EQ(run(FLAGGED_SUITE, {"--exact", c.name}).status, c.status) << c.name;
    }
}

// The options a CI user reaches for, each seen once from outside.
TEST_F(runner, fail_fast_quiet_filters_and_list_order_reach_the_user) {
    // One thread: the first case fails, nothing else starts.
    const suite_run fast = selftest({"--fail-fast", "--test-threads", "1"}, "check-exits-1");
    EXPECT_EQ(fast.status, exit_failed);
    // One failure here and six cases not run make up the seven. With more threads, others could
    // have started before the first failure, so --test-threads 1 is needed for these exact
    // numbers.
    EXPECT_EQ(fast.cases(junit_result::failed).size(), 1u) << fast.out;
    EXPECT_TRUE(fast.says("\n--fail-fast: 6 cases did not run\n")) << fast.out;

    const suite_run quiet = selftest({"-q"}, "check-exits-1");
    EXPECT_EQ(quiet.out.find("ok "), std::string::npos) << quiet.out;
    EXPECT_FALSE(quiet.says("running ")) << quiet.out;
    EXPECT_TRUE(quiet.says("FAILED hook_check_clears_idle_ready (")) << quiet.out;
    EXPECT_EQ(quiet.last_line(), "result: 2 passed, 5 failed");

    // A word that selects nothing is said; the run still passes.
    const suite_run typo = selftest({"hook_idle", "hook_idel", "--skip", "nothing-like-it"});
    EXPECT_EQ(typo.status, exit_passed);
    EXPECT_NE(typo.err.find("warning: FILTER \"hook_idel\" matches no case"), std::string::npos)
        << typo.err;
    EXPECT_NE(typo.err.find("warning: --skip \"nothing-like-it\" matches no case"),
              std::string::npos);
    EXPECT_TRUE(typo.says("\nseed: ")) << typo.out;
    // hook_idle picks two of the seven cases. The mistyped filter adds none and the skip pattern
    // removes none, which leaves five filtered out.
    EXPECT_TRUE(typo.says("\n5 cases filtered out by FILTER, --exact or --skip\n")) << typo.out;

    // --list names the cases in the order the same seed runs them.
    const suite_run listed = selftest({"--list", "--seed", "11"});
    // One thread makes the order of the printed lines the order in which the cases ran, so it can
    // be set against the list.
    const suite_run shuffled = selftest({"--seed", "11", "--test-threads", "1"});
    std::string order;
    std::istringstream lines(shuffled.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("ok     ")) {
            // Takes the name between the seven-character prefix and the " (" after it: for
            // hook_idle_sets_idle_ready that space is at index 32, so 32 - 7 = 25 characters are
            // copied. A case that failed would be missing from order and break the comparison.
            order += line.substr(7, line.find(" (") - 7) + "\n";
        }
    }
    EXPECT_EQ(listed.out, order);
}

TEST_F(runner, help_that_cannot_be_written_exits_three) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Help goes to a full device and stderr is dropped, since the exit status is all this test
    // looks at.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {SELFTEST_SUITE, "--help", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(
        ::posix_spawn(&pid, SELFTEST_SUITE, &actions, nullptr, const_cast<char**>(argv), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_unwritten) << status;
}
