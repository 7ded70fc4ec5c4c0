// The tool runners, seen by a spy tool that records how it was run.
#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/run_context.hpp"
#include "support/run_settings.hpp"
#include "support/sandbox.hpp"
#include "support/setup_error.hpp"
#include "support/text.hpp"
#include "support/tool.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <sys/resource.h>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

// The spy's record holds its latest run only: a test that runs the tool twice reads the second run
// here, not both.
std::string record_of(const SandboxHome& home) {
    return read_text_file(home.path() / "spy-record");
}

// Builds the record the spy should write, in its order: argument, home variables, session,
// inherited marker, input. An empty session stands for an unset variable, so a variable set to an
// empty string cannot be expressed. The input comes last and without an added line break, so it
// may hold line breaks of its own and a missing or extra one shows.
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
    // Replaces the run settings of the whole process, so two such scopes should not be nested: the
    // inner one would restore the defaults, not the outer one's values.
    explicit settings_scope(const run_config& settings) { configure_run(settings); }
    ~settings_scope() { configure_run({}); }
    // A copy would reset the settings when it was destroyed, while the first scope was still in
    // use.
    settings_scope(const settings_scope&) = delete;
    settings_scope& operator=(const settings_scope&) = delete;
};

// The spy is steered through environment variables of this process, which the tool inherits. They
// are process-wide, so SetUp clears what an earlier test or the caller may have left. googletest
// builds a new fixture object for each test, which gives each one a fresh home.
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
    EXPECT_EQ(hook_payload("s", "PostToolUse"),
              R"({"session_id":"s","hook_event_name":"PostToolUse"})");
    EXPECT_EQ(idle_payload("test-session-idle-004"),
              R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})");
    // The session is q, a quote, a backslash and a line feed; the last three must each come out as
    // a two-character JSON escape, which the raw string shows literally.
    EXPECT_EQ(check_payload("q\"\\\n"), R"({"session_id":"q\"\\\n"})");
}

TEST_F(tool_runs, hook_runners_set_the_sandbox_environment_and_send_the_payload) {
    run_hook_check(home.path(), "test-session-msg-002");
    // The session must arrive twice, in the environment and in the payload, and both come from the
    // one argument.
    EXPECT_EQ(record_of(home), expected_record(home, "hook-check", "test-session-msg-002",
                                               R"({"session_id":"test-session-msg-002"})"));
    run_hook_idle(home.path(), "test-session-idle-004");
    EXPECT_EQ(
        record_of(home),
        expected_record(home, "hook-idle", "test-session-idle-004",
                        R"({"session_id":"test-session-idle-004","hook_event_name":"Stop"})"));
}

TEST_F(tool_runs, tool_command_sets_no_session_and_deliver_removes_an_inherited_one) {
    ::setenv("VESK_SESSION_ID", "from-the-caller", 1); // inherited, not set by tool_command
    child_command command = tool_command(home.path());
    EXPECT_EQ(command.program, tool_path());
    // Only the program and the home variables are set; the subcommand is added by arg()
    // afterwards.
    EXPECT_TRUE(command.args.empty());
    const std::string h = home.path().string();
    EXPECT_EQ(command.env, (std::vector<std::pair<std::string, std::string>>{
                               {"HOME", h}, {"USERPROFILE", h}, {"ZOP_HOME", h + "/.zop"}}));
    command.arg("deliver");
    // The command neither sets nor removes the session variable, so the caller's value reaches the
    // spy. The two texts are the openings of the messages for a failed spawn and a failed wait.
    run_tool(command, "Chain test message\n", {"deliver failed", "deliver failed"});
    EXPECT_EQ(record_of(home),
              expected_record(home, "deliver", "from-the-caller", "Chain test message\n"));

    // deliver names the sender by its argument alone; the transcript removes the session too.
    case_journal journal;
    {
        journal_scope scope(journal);
        run_deliver(home.path(), "chain-agent", "-sender", "Chain test message\n");
    }
    // The helper writes a single argument line, but deliver passes three. With an empty word that
    // line is "arg=\n", so its five characters are dropped and the three real lines put in front.
    EXPECT_EQ(record_of(home), "arg=deliver\narg=chain-agent\narg=-sender\n" +
                                   expected_record(home, "", "", "Chain test message\n")
                                       .substr(std::string_view("arg=\n").size()));
    ASSERT_EQ(journal.runs.size(), 1u);
    // The line feed is written as the octal escape \012, which keeps the recorded command on one
    // line.
    EXPECT_TRUE(journal.runs[0].command_line.starts_with(
        "printf 'Chain test message\\012' | env -u VESK_SESSION_ID HOME="))
        << journal.runs[0].command_line;
}

TEST_F(tool_runs, result_carries_outputs_and_exit_code_without_judging_them) {
    ::setenv("SPY_EXIT", "3", 1);
    ::setenv("SPY_STDOUT", "ok \xFF\xFE end", 1);
    const HookResult r = run_hook_check(home.path(), "s");
    EXPECT_EQ(r.exit_code, 3);
    // A signal of 0 marks an ordinary exit, as opposed to a tool that was killed.
    EXPECT_EQ(r.exit_code.signal, 0);
    // Neither FF nor FE can occur in UTF-8, so each becomes a replacement character of its own.
    EXPECT_EQ(r.stdout_text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(r.stderr_text, "");
}

TEST_F(tool_runs, journal_records_each_run_for_the_report) {
    // Runs are added to the journal only while a journal_scope is alive. The journal itself is
    // declared outside so that it can be read after the scope has ended.
    case_journal journal;
    {
        journal_scope scope(journal);
        ::setenv("SPY_STDOUT", std::string(10000, 'o').c_str(), 1);
        // The space in the session makes quotes necessary. In the recorded line the whole word
        // VESK_SESSION_ID=s p is quoted, while words that need no quotes stay bare.
        run_hook_idle(home.path(), "s p");
        // The cut copy never ends in a line break; whether the output did is recorded apart.
        ::setenv("SPY_STDOUT", (std::string(9999, 'o') + "\n").c_str(), 1);
        run_hook_idle(home.path(), "s p");
    }
    ASSERT_EQ(journal.runs.size(), 2u);
    const auto& run = journal.runs[0];
    EXPECT_EQ(run.command_line,
              "printf '%s' '" + idle_payload("s p") + "' | env HOME=" + home.path().string() +
                  " USERPROFILE=" + home.path().string() + " ZOP_HOME=" + home.path().string() +
                  "/.zop 'VESK_SESSION_ID=s p' " + tool_path().string() + " hook-idle");
    EXPECT_EQ(run.input, idle_payload("s p"));
    EXPECT_EQ(run.outcome, "exit 0");
    // Of 10000 bytes the first 4096 are kept, which leaves 5904 to be noted as cut.
    EXPECT_EQ(run.out, std::string(4096, 'o') + "\n[... 5904 more bytes cut]");
    // A stream counts as open when it has text that does not end in a line break; the payload
    // never has one.
    EXPECT_TRUE(run.input_open);
    EXPECT_TRUE(run.out_open);
    EXPECT_FALSE(run.err_open); // empty
    EXPECT_EQ(run.leftovers, "");
    // The second output is also 10000 bytes long, 9999 letters and a line feed, so both cut copies
    // are equal and only the open flag tells them apart.
    EXPECT_EQ(journal.runs[1].out, run.out);
    EXPECT_FALSE(journal.runs[1].out_open);
}

TEST_F(tool_runs, recorded_command_line_runs_in_a_shell_with_the_same_input) {
    // Each input and session goes through the shell and arrives byte for byte; a line break or
    // a NUL never splits the recorded line, and the report shows the line as it is (a C1
    // character or a byte order mark escaped by the report would no longer paste), for dash's
    // printf as for bash's.
    const struct {
        // Strings rather than literals, so that the length is explicit: "nul\0byte" is built with
        // its 8 bytes, where a plain literal would end at the NUL.
        std::string input, session;
    } cases[] = {
        {R"({"session_id":"x"})", "a 'b'"},
        {"it's 100% \\done\\ $HOME `id`", "plain"},
        {"line\nbreak\r\nand tab\t", "line\nbreak in a 'session'"},
        {std::string("nul\0byte", 8), "tab\there"},
        {"not utf-8 \xFF\xC3 but ümlaut", "not utf-8 \xFF"},
        {"next line \xC2\x85, byte order mark \xEF\xBB\xBF, override \xE2\x80\xAE", "\xEF\xBB\xBF"
                                                                                    "bom"},
        {"100%% \\x41", "ends with a line break\n"},
        {"", "é"},
    };
    const std::vector<std::string> shells = {"/bin/sh", "/bin/bash"};
    for (const auto& c : cases) {
        case_journal journal;
        {
            journal_scope scope(journal);
            run_tool(
                tool_command(home.path()).arg("hook-check").set_env("VESK_SESSION_ID", c.session),
                c.input, {"a", "b"});
        }
        ASSERT_EQ(journal.runs.size(), 1u);
        const std::string line = journal.runs[0].command_line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        // The report passes text through printable(), so a line it leaves unchanged can be copied
        // from the report and run.
        EXPECT_EQ(printable(line), line);
        for (const std::string& shell : shells) {
            // A word ending in a line break is written as bash reads it.
            if (shell == "/bin/sh" && c.session.ends_with('\n')) {
                // Only the pairing of /bin/sh with a session that ends in a line feed is skipped;
                // bash still runs that case.
                continue;
            }
            // The direct run above has already written a correct record. Without this removal a
            // line that ran nothing would still pass.
            fs::remove(home.path() / "spy-record");
            const completion ran = run_process(child_command{shell, {"-c", line}, {}}, "");
            EXPECT_EQ(ran.exit_code, 0) << shell << ": " << line << "\n" << ran.err;
            // Read as raw bytes, because some inputs are not UTF-8 and one holds a NUL. If the
            // line wrote no record, the text stays empty and the comparison fails.
            std::ifstream record(home.path() / "spy-record", std::ios::binary);
            const std::string recorded((std::istreambuf_iterator<char>(record)), {});
            EXPECT_EQ(recorded, expected_record(home, "hook-check", c.session, c.input))
                << shell << ": " << line;
        }
    }
}

// A tool installed under a path with spaces, quotes and shell characters is still one word of
// the recorded line, which runs that tool and no other.
TEST_F(tool_runs, recorded_command_line_quotes_an_odd_tool_path) {
    // The directory name holds a space, a single quote, a variable, a command substitution, a
    // backslash and a wildcard, each of which the shell would act on if it stood unquoted.
    const fs::path odd_dir = home.path() / "my tools/it's $HOME `id` \\ *";
    fs::create_directories(odd_dir);
    const fs::path odd_tool = odd_dir / "spy tool";
    fs::copy_file(tool_path(), odd_tool);
    // The tool path is shared by all tests in the process, so it is saved here and put back before
    // the first ASSERT, which could leave the test early.
    const fs::path built = tool_path();
    set_tool_path(odd_tool);
    case_journal journal;
    {
        journal_scope scope(journal);
        run_tool(tool_command(home.path()).arg("hook-idle"), "payload", {"a", "b"});
    }
    set_tool_path(built);
    ASSERT_EQ(journal.runs.size(), 1u);
    const std::string line = journal.runs[0].command_line;
    // Removes the record of the direct run, so that the one read below can only come from the
    // shell.
    fs::remove(home.path() / "spy-record");
    const completion shell = run_process(child_command{"/bin/sh", {"-c", line}, {}}, "");
    EXPECT_EQ(shell.exit_code, 0) << line << "\n" << shell.err;
    EXPECT_EQ(record_of(home), expected_record(home, "hook-idle", "", "payload")) << line;
}

namespace {

// The launcher leaves here what it was given. Each call overwrites the one before, so a test must
// copy the values it still needs.
child_command launched;
std::string launched_with;

// A launcher that runs nothing and answers for the tool.
completion answering_launcher(const child_command& command, std::string_view input,
                              std::chrono::milliseconds, std::size_t) {
    // The command and the input are copied, since the input is only a view of text that may be
    // gone once the runner returns.
    launched = command;
    launched_with = input;
    completion done;
    done.out = "from the launcher";
    // An exit code and output that no started program produced show that a runner's result really
    // comes from the launcher.
    done.exit_code = 3;
    return done;
}

} // namespace

// Every tool run goes through the run context's launcher, which the benchmark's floor replaces
// with a bare one to run the same cases; the runners build the same commands whatever launches
// them.
TEST(tool_launcher, every_run_goes_through_the_run_context_launcher) {
    const run_context before = current_run();
    // Starts from the current context and changes the launcher alone, so everything else the
    // runners take from it stays as it was.
    run_context answering = before;
    answering.launch = answering_launcher;
    set_run_context(answering);
    const HookResult delivered = run_deliver("/h", "a-agent", "a sender", "the body");
    // Copied at once, because the next run overwrites both variables.
    const child_command deliver = launched;
    const std::string deliver_input = launched_with;
    run_hook_check("/h", "s-1");
    // The real launcher is back before anything is checked, so later tests start real tools again.
    set_run_context(before);

    EXPECT_EQ(delivered.stdout_text, "from the launcher");
    EXPECT_EQ(delivered.exit_code, 3);
    EXPECT_EQ(deliver.args, (std::vector<std::string>{"deliver", "a-agent", "a sender"}));
    EXPECT_EQ(deliver.unset, std::vector<std::string>{"VESK_SESSION_ID"});
    // The environment is compared with that of the command builder, which shows that the runner
    // passes the built command on without changes.
    EXPECT_EQ(deliver.env, deliver_command("/h", "a-agent", "a sender").env);
    EXPECT_EQ(deliver_input, "the body");
    EXPECT_EQ(launched.args, std::vector<std::string>{"hook-check"});
    EXPECT_EQ(launched.env, hook_command("/h", "s-1", "hook-check").env);
    EXPECT_EQ(launched_with, check_payload("s-1"));
}

// A command line for another home names the home and the tool by shell variables: the home
// itself and paths below it, never a value that only starts with the same letters.
TEST(shell_spelling, names_the_home_and_the_tool_by_their_variables) {
    // The fields are the quoting function, the home to look for, the variable that replaces it and
    // the variable that replaces the tool's path.
    const shell_spelling spelling{shell_quote, "/h", "H", "V"};
    child_command command = deliver_command("/h", "a-agent", "a sender");
    // /home/x starts with /h but goes on with a letter instead of a slash, so it stays as it is.
    // SAME equals the home and becomes "$H"; /h/.zop lies below it and becomes "$H"/.zop.
    command.set_env("ELSEWHERE", "/home/x").set_env("SAME", "/h");
    EXPECT_EQ(shell_command_line(command, "the body", spelling),
              "printf '%s' 'the body' | env -u VESK_SESSION_ID HOME=\"$H\" USERPROFILE=\"$H\" "
              "ZOP_HOME=\"$H\"/.zop ELSEWHERE=/home/x SAME=\"$H\" \"$V\" deliver a-agent "
              "'a sender'");
    // By default nothing is a variable: a transcript shows the paths.
    EXPECT_EQ(shell_command_line(command, "", {}),
              "env -u VESK_SESSION_ID HOME=/h USERPROFILE=/h ZOP_HOME=/h/.zop "
              "ELSEWHERE=/home/x SAME=/h " +
                  shell_quote(tool_path().string()) + " deliver a-agent 'a sender' </dev/null");
}

TEST(exit_checks, a_failed_exit_check_names_the_signal_that_ended_the_tool) {
    const struct {
        // Each status is an exit code and a signal. A tool ended by a signal has the code -1, and
        // a number without a known name, such as 99, is printed as it is.
        exit_status status;
        std::string_view message;
    } cases[] = {
        {{0, 0}, ""},
        {{1, 0}, "hook-check should exit 0: expected 0, got 1"},
        {{-1, SIGSEGV}, "hook-check should exit 0: expected 0, got -1 (killed by SIGSEGV)"},
        {{-1, SIGKILL}, "hook-check should exit 0: expected 0, got -1 (killed by SIGKILL)"},
        {{-1, 99}, "hook-check should exit 0: expected 0, got -1 (killed by signal 99)"},
    };
    for (const auto& c : cases) {
        // Stays empty when check_eq does not throw, which is what the first case expects of a
        // status of 0.
        std::string message;
        try {
            check_eq(c.status, 0, "hook-check should exit 0");
        } catch (const check_failure& failure) {
            message = failure.message();
        }
        EXPECT_EQ(message, c.message);
    }
}

namespace {

// Aborts name the case's call, here the line after `line` in this file, not the tool runner.
void expect_abort_at(const check_failure& failure, unsigned line) {
    EXPECT_TRUE(std::string_view(failure.where().file_name()).ends_with("test_tool.cpp"))
        << failure.where().file_name();
    // The caller stores __LINE__ on the line directly above the call: if it stores 100, the abort
    // must name 101. A line inserted between the two breaks the test.
    EXPECT_EQ(failure.where().line(), line + 1);
}

// The abort `run` ends with; none, and a failure of the test, when it returns.
template <typename Run> std::optional<check_failure> abort_of(Run&& run) {
    // Only check_failure is caught; any other exception passes on to googletest and fails the test
    // there.
    try {
        run();
    } catch (const check_failure& failure) {
        return failure;
    }
    // This failure does not stop the test, so a caller must check the result before it
    // dereferences it.
    ADD_FAILURE() << "the run should abort the case";
    return std::nullopt;
}

} // namespace

TEST(tool_failures, unstartable_tool_aborts_with_the_spawn_text) {
    const SandboxHome home = setup_home();
    child_command command = tool_command(home.path());
    command.program = "/nonexistent/vesk";
    // Declared outside the lambda so that the line stored just before the call can still be read
    // after the abort.
    unsigned line = 0;
    const auto failure = abort_of([&] {
        line = __LINE__;
        run_tool(command.arg("hook-check"), "{}",
                 {"failed to spawn hook-check", "failed to wait on hook-check"});
    });
    ASSERT_TRUE(failure);
    // The message is the first of the two texts followed by the system's reason; the second text
    // belongs to a failed wait and must not appear.
    EXPECT_EQ(failure->message(), "failed to spawn hook-check: cannot start "
                                  "/nonexistent/vesk: No such file or directory");
    expect_abort_at(*failure, line);
}

TEST(tool_failures, run_that_outlives_the_limit_fails_naming_command_limit_option_and_caller) {
    const SandboxHome home = setup_home();
    // The first setting is the time limit of a single tool run, here 300 ms against a sleep of 60
    // seconds.
    const settings_scope settings({std::chrono::milliseconds{300}});
    child_command command{"/bin/sleep", {"60"}, {}};
    case_journal journal;
    unsigned line = 0;
    const auto failure = abort_of([&] {
        // The scope ends as the abort unwinds the lambda. The run must be in the journal all the
        // same, with its outcome, so that a failed case still has its transcript.
        journal_scope scope(journal);
        line = __LINE__;
        run_tool(command, "", {"a", "b"});
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "sleep 60 did not exit within 300 ms (--timeout); it was "
                                  "killed with its process group (env /bin/sleep 60)");
    expect_abort_at(*failure, line);
    ASSERT_EQ(journal.runs.size(), 1u);
    EXPECT_EQ(journal.runs[0].outcome,
              "timed out after 300 ms (--timeout), killed with its process group");
}

TEST(tool_failures, run_never_waits_past_the_case_deadline) {
    const SandboxHome home = setup_home();
    run_config settings_with_case_limit;
    // The two seconds only have to appear in the message. What cuts the run is the deadline set on
    // the journal below, which comes much sooner.
    settings_with_case_limit.case_timeout = std::chrono::seconds{2};
    const settings_scope settings(settings_with_case_limit);
    child_command command{"/bin/sleep", {"60"}, {}};
    // The tool's own limit (30 s) is far off; the case's comes first, even when already past.
    for (const auto left : {std::chrono::milliseconds{300}, std::chrono::milliseconds{-5}}) {
        case_journal journal;
        journal.deadline = std::chrono::steady_clock::now() + left;
        unsigned line = 0;
        const auto failure = abort_of([&] {
            journal_scope scope(journal);
            line = __LINE__;
            run_tool(command, "", {"a", "b"});
        });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), "sleep 60 was cut when the case ran past --case-timeout "
                                      "2 s; it was killed with its process group "
                                      "(env /bin/sleep 60)");
        expect_abort_at(*failure, line);
        ASSERT_EQ(journal.runs.size(), 1u);
        EXPECT_EQ(journal.runs[0].outcome,
                  "cut at the case's limit (--case-timeout 2 s), killed with its process group");
    }
}

TEST(tool_failures, output_past_the_limit_fails_naming_stream_limit_option_and_caller) {
    SandboxHome home = setup_home();
    run_config limited;
    // The spy writes 1001 bytes, one more than allowed, so the test hits the exact edge of the
    // limit.
    limited.output_limit = 1000;
    const settings_scope settings(limited);
    ::setenv("SPY_STDOUT", std::string(1001, 'o').c_str(), 1);
    case_journal journal;
    unsigned line = 0;
    const auto failure = abort_of([&] {
        journal_scope scope(journal);
        line = __LINE__;
        run_hook_check(home.path(), "s");
    });
    ::unsetenv("SPY_STDOUT");
    ASSERT_TRUE(failure);
    // Only the start is compared, because the rest of the command line holds the path of this
    // test's home.
    EXPECT_TRUE(failure->message().starts_with(
        "hook_chain_spy hook-check wrote more than 1000 bytes on stdout (--output-limit); it was "
        "killed with its process group (env HOME="))
        << failure->message();
    expect_abort_at(*failure, line);
    ASSERT_EQ(journal.runs.size(), 1u);
    EXPECT_EQ(journal.runs[0].outcome,
              "killed with its process group: stdout passed the limit of 1000 bytes "
              "(--output-limit)");
    // The byte past the limit is dropped: exactly 1000 are kept.
    EXPECT_EQ(journal.runs[0].out, std::string(1000, 'o'));
}

TEST(tool_failures, runners_abort_at_the_case_line) {
    // With a limit of 1 ms and a spy told to sleep, every runner is made to time out, which gives
    // each of them an abort whose location can be checked.
    const settings_scope settings({std::chrono::milliseconds{1}});
    ::setenv("SPY_SLEEP", "1", 1);
    for (int runner = 0; runner < 3; ++runner) {
        SandboxHome home = setup_home();
        unsigned line = 0;
        const auto failure = abort_of([&] {
            // Each runner has its own branch because the stored line must stand directly above the
            // call it belongs to.
            if (runner == 0) {
                line = __LINE__;
                run_hook_check(home.path(), "s");
            } else if (runner == 1) {
                line = __LINE__;
                run_hook_idle(home.path(), "s");
            } else {
                line = __LINE__;
                run_deliver(home.path(), "a", "s", "b");
            }
        });
        // Not an ASSERT: abort_of has already reported a missing abort, and leaving here would
        // skip the other runners and keep SPY_SLEEP set for later tests.
        if (failure) {
            expect_abort_at(*failure, line);
        }
    }
    ::unsetenv("SPY_SLEEP");
}

TEST(tool_failures, a_run_records_what_it_left_behind_and_ends_it) {
    // Has to succeed before the first run; if it does not, the test stops, since the leftovers
    // checked below depend on it.
    ASSERT_TRUE(contain_descendants());
    case_journal journal;
    {
        journal_scope scope(journal);
        run_tool(child_command{CHILD_PATH, {"detach", "-"}, {}}, "", {"a", "b"});
        // This second run leaves nothing. Its empty record shows that the process left by the
        // first run is not counted again.
        run_tool(child_command{CHILD_PATH, {"exit", "0"}, {}}, "", {"a", "b"});
    }
    ASSERT_EQ(journal.runs.size(), 2u);
    EXPECT_EQ(journal.runs[0].leftovers, "left 1 process behind: hook_chain_child detach -");
    EXPECT_EQ(journal.runs[1].leftovers, "");
}

TEST(tool_failures, machine_out_of_descriptors_is_a_setup_error_not_a_tool_fault) {
    const SandboxHome home = setup_home();
    // UBSan checks a type the first time it meets it, through a pipe; so that it needs none
    // while descriptors are out, it meets every type of the failing run here first.
    run_hook_check(home.path(), "s");
    child_command missing = tool_command(home.path());
    missing.program = "/nonexistent/vesk";
    EXPECT_THROW(run_tool(missing, "", {"a", "b"}), check_failure);
    const setup_error warm_up(std::make_error_code(std::errc::too_many_files_open), "x");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Descriptors are taken lowest first: with the limit at the lowest free one, no new one
    // can be had, and the run cannot make its pipes.
    int lowest_free = -1;
    {
        // dup returns the lowest free number, and the probe closes it again at the end of the
        // block. With 0 to 5 open it returns 6, and a limit of 6 then allows only the numbers
        // already in use.
        const unique_fd probe(::dup(0));
        ASSERT_TRUE(probe);
        lowest_free = probe.get();
    }
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without special rights.
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every way out of this block restores the limit first, since reporting a failure or running
    // later tests may need new descriptors.
    try {
        run_hook_check(home.path(), "s");
        ::setrlimit(RLIMIT_NOFILE, &saved);
        FAIL() << "the run should not start";
    } catch (const setup_error& error) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        // The original error number must survive in the exception, so that callers can tell a
        // shortage on the machine from a fault of the tool.
        EXPECT_EQ(error.code().value(), EMFILE);
        EXPECT_EQ(std::string(error.what()),
                  "failed to spawn hook-check: cannot create pipe: Too many open files");
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
}
