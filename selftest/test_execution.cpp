// The schedule, in process: which runs it holds and in what order, and how a repeated failure
// is folded into the earliest run whatever order the runs finish in.
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/run_settings.hpp"
#include "support/runner.hpp"
#include "support/runner/console_report.hpp"
#include "support/runner/execution.hpp"
#include "support/setup_error.hpp"
#include "support/text.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

void nothing() {}

const test_case abc_cases[] = {{"a", nothing}, {"b", nothing}, {"c", nothing}};

std::vector<std::string> names(const std::vector<case_outcome>& schedule) {
    std::vector<std::string> result;
    for (const auto& outcome : schedule) {
        result.push_back(display_name(outcome, 2));
    }
    return result;
}

// A case that ran four tools, one of which was cut for time, and failed for it.
void failed_on_a_slow_run() {
    case_journal& journal = *current_journal();
    for (const auto& [line, ms, outcome] : {std::tuple{"env vesk hook-check", 40, "exit 0"},
                                            {"env vesk deliver a b", 900, "exit 0"},
                                            {"env vesk hook-idle", 3000, "timed out after 3 s"},
                                            {"env vesk hook-check", 5, "exit 0"}}) {
        tool_run_record run;
        run.command_line = line;
        run.elapsed = std::chrono::milliseconds(ms);
        run.outcome = outcome;
        journal.runs.push_back(run);
    }
    fail("env vesk hook-idle did not exit within 3 s (--timeout)");
}

} // namespace

TEST(schedule, holds_each_selected_case_per_repeat_and_a_seed_replays_its_order) {
    runner_options options;
    options.repeat = 2;
    options.skip = {"b"};
    EXPECT_EQ(names(make_schedule(abc_cases, options, false, 0)),
              (std::vector<std::string>{"a #1", "c #1", "a #2", "c #2"}));
    const auto first = names(make_schedule(abc_cases, options, true, 7));
    EXPECT_EQ(names(make_schedule(abc_cases, options, true, 7)), first);
    std::vector<std::string> sorted = first;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a #1", "a #2", "c #1", "c #2"}));
}

// Runs finish out of order: the details stay with the earliest, and every other run names it,
// also one that named an earlier kept run before the earliest finished.
TEST(repeated_failures, every_later_run_names_the_earliest_whatever_the_order) {
    const std::vector<std::vector<unsigned>> orders = {
        {0, 1, 2}, {1, 2, 0}, {2, 1, 0}, {1, 0, 2}, {2, 0, 1}};
    for (const auto& order : orders) {
        std::vector<case_outcome> runs(3);
        repeated_failures repeated(3);
        for (const unsigned i : order) {
            runs[i].test = &abc_cases[0];
            runs[i].iteration = i;
            runs[i].status = case_status::failed;
            runs[i].message = "boom";
            runs[i].journal.runs.resize(1);
            repeated.fold(runs[i]);
        }
        EXPECT_EQ(runs[0].message, "boom");
        EXPECT_EQ(runs[0].journal.runs.size(), 1u);
        for (const unsigned i : {1u, 2u}) {
            EXPECT_EQ(runs[i].message, "the same failure as a #1") << order[0] << order[1];
            EXPECT_TRUE(runs[i].journal.runs.empty());
        }
    }
}

TEST(repeated_failures, keeps_different_failures_and_single_runs_whole) {
    std::vector<case_outcome> runs(2);
    repeated_failures repeated(2);
    for (unsigned i = 0; i < 2; ++i) {
        runs[i].test = &abc_cases[0];
        runs[i].iteration = i;
        runs[i].status = case_status::failed;
        runs[i].message = "boom " + std::to_string(i);
        repeated.fold(runs[i]);
    }
    EXPECT_EQ(runs[1].message, "boom 1");

    case_outcome alone;
    alone.test = &abc_cases[0];
    alone.status = case_status::failed;
    alone.message = "boom 0";
    repeated_failures once(1);
    once.fold(alone);
    once.fold(alone);
    EXPECT_EQ(alone.message, "boom 0");
}

namespace {

// A case that ran the tool once (as far as its journal knows) and then could not set up.
void breaks_after_a_run() {
    current_journal()->runs.emplace_back();
    throw setup_error(ENOTDIR, std::generic_category(), "cannot make /h/.zop/veskery/a");
}

void breaks_before_any_run() {
    throw setup_error(ENOSPC, std::generic_category(), "cannot make a sandbox");
}

void fails_a_check() {
    fail("hook-check should exit 0");
}

void throws_an_error() {
    throw std::runtime_error("cannot read the spool");
}

std::chrono::steady_clock::time_point seen_deadline;
void notes_its_deadline() {
    seen_deadline = current_journal()->deadline;
}

void says_what_it_explored() {
    current_journal()->case_notes.push_back("explored 3 histories, 72 steps");
}

case_outcome ran(const test_case& test) {
    case_outcome outcome;
    outcome.test = &test;
    run_case(outcome);
    return outcome;
}

} // namespace

// Set-up that fails once the tool has run is the tool's doing; before, the machine's.
TEST(run_case, set_up_after_the_first_tool_run_fails_the_case) {
    const test_case after{"after", breaks_after_a_run};
    const case_outcome failed = ran(after);
    EXPECT_EQ(failed.status, case_status::failed);
    EXPECT_EQ(failed.message, "set-up after the tool ran failed, so the tool left something in "
                              "the way: cannot make /h/.zop/veskery/a: Not a directory");
    const test_case expected{"expected", breaks_after_a_run, {.should_fail = true}};
    EXPECT_EQ(ran(expected).status, case_status::passed);
    const test_case before{"before", breaks_before_any_run};
    EXPECT_EQ(ran(before).status, case_status::error);
}

// The registry binds each case to its promise, and the runner puts it before whatever ended the
// case, so that no case has to repeat it in its checks; a case without one keeps its message.
TEST(run_case, a_failure_message_starts_with_the_promise_of_the_case) {
    const struct {
        test_case test;
        std::string message;
    } rows[] = {
        {{"check", fails_a_check, {}, "check-marks-the-agent-busy"},
         "check-marks-the-agent-busy: hook-check should exit 0"},
        {{"error", throws_an_error, {}, "check-marks-the-agent-busy"},
         "check-marks-the-agent-busy: cannot read the spool"},
        {{"after", breaks_after_a_run, {}, "check-marks-the-agent-busy"},
         "check-marks-the-agent-busy: set-up after the tool ran failed, so the tool left "
         "something in the way: cannot make /h/.zop/veskery/a: Not a directory"},
        {{"unbound", fails_a_check}, "hook-check should exit 0"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ran(row.test).message, row.message) << row.test.name;
    }
    // A machine failure before any tool run is no broken promise.
    const test_case before{"before", breaks_before_any_run, {}, "check-marks-the-agent-busy"};
    EXPECT_EQ(ran(before).message, "cannot make a sandbox: No space left on device");
}

TEST(run_case, the_case_timeout_sets_the_journal_deadline) {
    const test_case test{"t", notes_its_deadline};
    run_config settings;
    settings.case_timeout = std::chrono::seconds(5);
    configure_run(settings);
    const auto before = std::chrono::steady_clock::now();
    ran(test);
    EXPECT_GE(seen_deadline, before + std::chrono::seconds(5));
    EXPECT_LT(seen_deadline, std::chrono::steady_clock::time_point::max());
    settings.case_timeout = {};
    configure_run(settings);
    ran(test);
    EXPECT_EQ(seen_deadline, std::chrono::steady_clock::time_point::max());
    configure_run({});
}

// A sandbox left on disk fails its case, which CI reads on the last line and in JUnit; a run
// whose only trouble is the machine's exits 4, and a tool's failure wins over it.
TEST(console_report, closing_lines_count_what_failed_and_what_was_left) {
    const test_case test{"a", nothing, {}, "messages-arrive-oldest-first"};
    std::vector<case_outcome> schedule(3);
    for (auto& outcome : schedule) {
        outcome.test = &test;
        outcome.status = case_status::passed;
    }
    EXPECT_EQ(closing_text(schedule, false, {}, true).text, "result: 3 passed, 0 failed\n");
    EXPECT_EQ(closing_text(schedule, false, {}, true).status, exit_passed);

    schedule[0].status = case_status::error;
    closing_report closing = closing_text(schedule, false, {}, false);
    EXPECT_EQ(closing.status, exit_machine);
    EXPECT_TRUE(closing.text.ends_with("1 error: the machine could not set the case up; counted "
                                       "as failed\nresult: 2 passed, 1 failed\n"))
        << closing.text;

    schedule[1].status = case_status::failed;
    schedule[1].journal.left_on_disk = {{"/tmp/hook_chain-1", "Permission denied"}};
    closing = closing_text(schedule, false, {}, false);
    EXPECT_EQ(closing.status, exit_failed);
    EXPECT_TRUE(closing.text.ends_with("1 sandbox could not be removed: /tmp/hook_chain-1\n"
                                       "result: 1 passed, 2 failed, 1 sandbox left on disk\n"))
        << closing.text;
    EXPECT_EQ(closing_text(schedule, false, {}, true).text,
              "result: 1 passed, 2 failed, 1 sandbox left on disk\n");
    EXPECT_EQ(closing_text(schedule, true, {}, true).status, exit_interrupted);
    schedule[1].message = "the sandbox could not be removed after the case";
    EXPECT_NE(failures_text(schedule, 1)
                  .find("---- a ----\nthe sandbox could not be removed after the case\n"),
              std::string::npos);
    EXPECT_NE(failures_text(schedule, 1)
                  .find("  sandbox left on disk: /tmp/hook_chain-1: Permission denied\n"),
              std::string::npos);
}

// A case that passed its checks but left its sandbox on disk, or a mount in it, fails with it.
TEST(run_case, what_the_sandbox_holds_after_the_case_fails_it) {
    const test_case test{"t", nothing};
    const struct {
        sandbox_left left;
        std::string mount;
        std::string message;
    } cases[] = {
        {{"/tmp/s", "cannot remove /tmp/s/f: Operation not permitted"},
         "",
         "the sandbox could not be removed after the case: /tmp/s: cannot remove /tmp/s/f: "
         "Operation not permitted"},
        {{},
         "mount point /tmp/s/mnt: detached, nothing below it removed",
         "the tool left a mount in its sandbox, which the suite never removes anything below: "
         "mount point /tmp/s/mnt: detached, nothing below it removed"},
    };
    for (const auto& c : cases) {
        case_journal journal;
        if (!c.left.path.empty()) {
            journal.left_on_disk.push_back(c.left);
        }
        if (!c.mount.empty()) {
            journal.mounts_found.push_back(c.mount);
        }
        EXPECT_EQ(sandbox_failure(journal), c.message);
    }
    EXPECT_EQ(sandbox_failure(case_journal{}), "");
    case_outcome outcome;
    outcome.test = &test;
    outcome.journal.mounts_found.push_back(cases[1].mount);
    run_case(outcome);
    EXPECT_EQ(outcome.status, case_status::failed);
    EXPECT_EQ(outcome.message, cases[1].message);
}

TEST(console_report, a_failure_shows_its_details_and_the_fixture_once) {
    const test_case test{"a", nothing, {}, "messages-arrive-oldest-first"};
    std::vector<case_outcome> schedule(1);
    schedule[0].test = &test;
    // A failure names its promise, what the case laid out, and that --keep keeps the sandbox.
    schedule[0].status = case_status::failed;
    schedule[0].message = "boom";
    // A history case lays out the same perch for each history it explores: shown once.
    schedule[0].journal.fixture = {"perch a with info.json", "inbox file 1.msg",
                                   "perch a with info.json", "inbox file 1.msg",
                                   "perch a with info.json", "spool row 1"};
    schedule[0].journal.runs.emplace_back();
    const std::string details = failure_details(schedule[0]);
    EXPECT_TRUE(details.starts_with("boom\n  promise: messages-arrive-oldest-first "
                                    "(CONTRACT.md#messages-arrive-oldest-first)\n"
                                    "  the case laid out:\n"
                                    "    perch a with info.json  [3 times]\n"
                                    "    inbox file 1.msg  [2 times]\n"
                                    "    spool row 1\n"
                                    "  the sandbox was removed; --keep keeps it\n"))
        << details;
}

// A case cut for time names its slowest runs, slowest first and no more than the report shows;
// a quick case that passed names none.
TEST(console_report, a_case_that_failed_on_time_names_its_slowest_runs) {
    const test_case slow{"slow", failed_on_a_slow_run};
    case_outcome outcome;
    outcome.test = &slow;
    run_case(outcome);
    ASSERT_EQ(outcome.status, case_status::failed);
    EXPECT_EQ(slowest_runs_lines(outcome), "  slowest tool runs:\n"
                                           "    3 s  $ env vesk hook-idle\n"
                                           "    900 ms  $ env vesk deliver a b\n"
                                           "    40 ms  $ env vesk hook-check\n");
    EXPECT_NE(failure_details(outcome).find(slowest_runs_lines(outcome)), std::string::npos);
    const test_case quick{"quick", nothing};
    case_outcome passed;
    passed.test = &quick;
    run_case(passed);
    EXPECT_EQ(slowest_runs_lines(passed), "");
}

// What a passing case says of itself survives the runner's trimming of its journal and is
// shown among the report's notes, as its failure details would show it.
TEST(console_report, a_passing_case_keeps_what_it_said_of_itself) {
    const test_case test{"explorer", says_what_it_explored};
    const case_outcome outcome = ran(test);
    ASSERT_EQ(outcome.status, case_status::passed);
    EXPECT_EQ(notes_lines(outcome), "  explored 3 histories, 72 steps\n");
    EXPECT_NE(failures_text({outcome}, 1)
                  .find("\n---- explorer (passed) ----\n  explored 3 histories, 72 steps\n"),
              std::string::npos)
        << failures_text({outcome}, 1);
}

// Each finished case is one line: its count on a terminal, its word painted only when asked, and
// its run's number when cases repeat.
TEST(console_report, progress_lines_count_paint_and_number_the_runs) {
    const test_case test{"a_case", nothing};
    case_outcome outcome;
    outcome.test = &test;
    outcome.status = case_status::passed;
    const std::string took = " (" + duration_text(outcome.elapsed) + ")\n";
    EXPECT_EQ(progress_line(outcome, 1, false, 2, 5, true), "[2/5] ok     a_case" + took);
    EXPECT_EQ(progress_line(outcome, 1, false, 2, 5, false), "ok     a_case" + took);
    outcome.status = case_status::failed;
    outcome.iteration = 1;
    EXPECT_EQ(progress_line(outcome, 3, true, 5, 5, false),
              "\033[31mFAILED\033[0m a_case #2" + took);
    outcome.status = case_status::ignored;
    EXPECT_EQ(progress_line(outcome, 1, false, 1, 1, false), "ignore a_case" + took);
    // -v names the promise on the line.
    const test_case promised{"b_case", nothing, {}, "idle-marks-the-agent-idle"};
    outcome.test = &promised;
    outcome.status = case_status::passed;
    outcome.iteration = 0;
    EXPECT_EQ(progress_line(outcome, 1, false, 1, 1, false, true),
              "ok     b_case (" + duration_text(outcome.elapsed) +
                  ")  promise: idle-marks-the-agent-idle\n");
}

// --color decides, and by default a terminal is coloured unless NO_COLOR holds a value.
TEST(console_report, colour_follows_the_setting_and_a_no_color_with_a_value) {
    const struct {
        colour_mode mode;
        bool terminal;
        const char* no_color;
        bool coloured;
    } cases[] = {
        {colour_mode::automatic, true, nullptr, true},
        {colour_mode::automatic, true, "", true},
        {colour_mode::automatic, true, "1", false},
        {colour_mode::automatic, false, nullptr, false},
        {colour_mode::always, false, "1", true},
        {colour_mode::never, true, nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(use_colour(c.mode, c.terminal, c.no_color), c.coloured)
            << static_cast<int>(c.mode) << " " << c.terminal << " "
            << (c.no_color ? c.no_color : "(unset)");
    }
}

// A command line of hundreds of kilobytes (a large input through printf) is cut as the outputs
// are; the whole of it stays reachable beside the JUnit report, or in the kept sandbox.
TEST(run_case, a_long_command_line_is_cut_and_kept_whole_in_a_file) {
    const test_case test{"long_case", nothing};
    const std::string whole = "printf '%s' '" + std::string(300 * 1024, 'x') + "' | env vesk";
    const fs::path scratch =
        fs::temp_directory_path() / ("hook_chain_commands-" + std::to_string(::getpid()));
    const struct {
        case_status status;
        fs::path folder;
        bool kept;
        std::string said; // how the cut line ends
    } cases[] = {
        {case_status::failed, scratch / "report.xml.commands", false,
         " (the whole of it is in " +
             (scratch / "report.xml.commands" / "long_case-2-run-1.sh").string() + ")"},
        {case_status::failed, scratch / "report.xml.commands", true,
         " (the whole of it is in " + (scratch / "kept" / ".hook_chain-run-1.sh").string() + ")"},
        {case_status::failed, "", false, " (--keep or --junit FILE keeps the whole of it)"},
        // A case that passed shows no transcript: nothing is written for it.
        {case_status::passed, scratch / "passed", false,
         " (--keep or --junit FILE keeps the whole of it)"},
    };
    for (const auto& c : cases) {
        case_outcome outcome;
        outcome.test = &test;
        outcome.iteration = 1;
        outcome.status = c.status;
        outcome.journal.runs.emplace_back();
        outcome.journal.runs[0].command_line = whole;
        if (c.kept) {
            fs::create_directories(scratch / "kept");
            outcome.journal.kept_sandboxes.push_back(scratch / "kept");
        }
        keep_whole_commands(outcome, c.folder);
        const std::string& line = outcome.journal.runs[0].command_line;
        EXPECT_LT(line.size(), command_limit + 200);
        EXPECT_TRUE(line.starts_with(whole.substr(0, command_limit))) << line.substr(0, 80);
        EXPECT_TRUE(line.ends_with(c.said)) << line.substr(command_limit);
        const auto at = c.said.find(" is in ");
        if (at != std::string::npos) {
            const std::string file = c.said.substr(at + 7, c.said.size() - at - 8);
            EXPECT_EQ(read_text_file(file), whole + "\n");
        }
    }
    EXPECT_FALSE(fs::exists(scratch / "passed"));
    fs::remove_all(scratch);
}
