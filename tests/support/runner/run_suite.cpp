#include "../process.hpp"
#include "../run_context.hpp"
#include "../runner.hpp"
#include "../suite_guard.hpp"
#include "console_report.hpp"
#include "execution.hpp"
#include "expectations.hpp"
#include "json_results.hpp"
#include "junit.hpp"
#include "options.hpp"
#include "report_file.hpp"
#include "signal_watch.hpp"
#include "suite_context.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <unistd.h>

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

void complain(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", current_suite().suite_name.c_str(), text.c_str());
}

// The report could not be written: said on standard error, exit 3.
int unwritten(const char* what, int status) {
    if (const int error = stdout_error()) {
        complain(std::string("cannot write ") + what + ": " + std::strerror(error));
        return exit_unwritten;
    }
    return status;
}

// Prints help, the version or a usage error and returns its status.
int finish_early(const usage_exit& exit) {
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    print_report(exit.out);
    return unwritten("the help to standard output", exit.status);
}

// A FILTER or --skip word that selects nothing is most likely a typo: said, not refused (a
// selection of no case runs nothing and passes).
void warn_of_unmatched_words(std::span<const test_case> cases, const runner_options& options) {
    const auto warn = [&](const std::vector<std::string>& words, const char* kind) {
        for (const auto& word : words) {
            runner_options alone;
            alone.exact = options.exact;
            alone.filters = {word};
            if (std::none_of(cases.begin(), cases.end(),
                             [&](const test_case& c) { return selected(c.name, alone); })) {
                complain(std::string("warning: ") + kind + " \"" + one_line(word) +
                         "\" matches no case");
            }
        }
    };
    warn(options.filters, "FILTER");
    warn(options.skip, "--skip");
}

int list_cases(const std::vector<case_outcome>& schedule, const runner_options& options) {
    std::string text;
    for (const auto& outcome : schedule) {
        text += outcome.test->name;
        if (options.verbose && !outcome.test->promise.empty()) {
            text += "  promise: " + std::string(outcome.test->promise);
        }
        text += "\n";
    }
    print_report(text);
    return unwritten("the list to standard output", exit_passed);
}

std::string header(std::span<const test_case> cases, const std::vector<case_outcome>& schedule,
                   bool shuffle) {
    const run_context& run = current_run();
    std::string text = "running " + std::to_string(schedule.size()) +
                       (schedule.size() == 1 ? " case" : " cases") + " against " +
                       one_line(run.tool.string()) + "\n";
    // Printed whether or not the run shuffles: a case that draws random histories replays
    // with it too.
    const std::string seed = std::to_string(run.settings.seed);
    text += shuffle ? "shuffling with --seed " + seed + "\n" : "seed: " + seed + "\n";
    std::set<std::string_view> chosen;
    for (const auto& outcome : schedule) {
        chosen.insert(outcome.test->name);
    }
    if (const auto out = cases.size() - chosen.size(); out > 0) {
        text += std::to_string(out) + (out == 1 ? " case" : " cases") +
                " filtered out by FILTER, --exact or --skip\n";
    }
    // Orphans of the tool's processes come back to the suite, which ends them with their run;
    // how it tells which run left them depends on what the machine allows.
    if (!contain_descendants()) {
        text += "note: this kernel cannot hand orphaned processes to the suite; whatever a tool "
                "leaves running in a session of its own may outlive its run\n";
    } else {
        text += containment_summary() + "\n";
    }
    return text;
}

// The JUnit report's time stamp: when the run started, in UTC.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "localhost";
    }
    return name;
}

// Reads --expect into `expected`, and the file --write-expect will replace into `previous`
// (the lines it keeps); a fault in either is a usage error, whose status is returned.
int read_expectation_files(std::span<const test_case> cases, const runner_options& options,
                           expectations& expected, expectations& previous) {
    const std::string& suite = current_suite().suite_name;
    if (!options.expect.empty()) {
        auto read = read_expectations(options.expect, suite, cases);
        if (const auto* fault = std::get_if<std::string>(&read)) {
            complain(*fault + " (--expect)");
            return exit_usage;
        }
        expected = std::move(std::get<expectations>(read));
    }
    std::error_code error;
    if (!options.write_expect.empty() &&
        std::filesystem::is_regular_file(options.write_expect, error)) {
        auto read = read_expectations(options.write_expect, suite, cases);
        if (const auto* fault = std::get_if<std::string>(&read)) {
            complain(*fault + " (--write-expect keeps the lines of cases a run does not judge; "
                              "mend the line or remove the file)");
            return exit_usage;
        }
        previous = std::move(std::get<expectations>(read));
    }
    return exit_passed;
}

// Writes --write-expect from a finished run; false when it could not be written. An
// interrupted run judged too little to replace the file.
bool write_expectations(const std::vector<case_outcome>& schedule, const expectations& previous,
                        const runner_options& options, bool interrupted) {
    if (interrupted) {
        complain("the run was interrupted; " + one_line(options.write_expect) +
                 " was left as it was (--write-expect)");
        return true;
    }
    try {
        write_report_file(options.write_expect,
                          expectations_text(schedule, previous, current_suite().suite_name,
                                            current_run().tool.string()));
    } catch (const std::exception& error) {
        complain(std::string(error.what()) + " (--write-expect)");
        return false;
    }
    return true;
}

} // namespace

int run_suite(std::span<const test_case> cases, int argc, char** argv, const char* name,
              std::string_view description) {
    suite_context suite;
    suite.suite_name = name;
    run_context context;
    // Without standard output there is no report; and the descriptor must not be left free for
    // the first pipe or file the run opens, which the report would then be written into.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: standard output is closed; the report has nowhere to go\n", name);
        return exit_unwritten;
    }
    auto parsed = parse_options(argc, argv, {suite.suite_name, description, context.tool});
    if (const auto* exit = std::get_if<usage_exit>(&parsed)) {
        set_suite_context(std::move(suite));
        return finish_early(*exit);
    }
    auto& options = std::get<runner_options>(parsed);
    // Absolute, so the host settings carry a path that does not depend on a working directory.
    if (!options.tool.empty()) {
        context.tool = std::filesystem::absolute(options.tool);
    }
    context.settings.tool_timeout =
        std::chrono::milliseconds(std::llround(options.timeout_seconds * 1000));
    context.settings.case_timeout =
        std::chrono::milliseconds(std::llround(options.case_timeout_seconds * 1000));
    context.settings.output_limit = static_cast<std::size_t>(options.output_limit);
    context.settings.histories = options.histories;
    context.settings.history_length = options.history_length;
    const bool shuffle = options.shuffle || options.seed;
    context.settings.seed = options.seed.value_or(std::random_device{}());
    // The XML or the JSON takes standard output; the human report moves aside.
    for (const std::string* file : {&options.junit, &options.json}) {
        if (*file == "-" || own_stream(*file) == STDOUT_FILENO) {
            suite.report = stderr;
        }
    }
    // Command lines too long for the report are kept whole beside a JUnit file.
    if (!options.junit.empty() && options.junit != "-" && !own_stream(options.junit)) {
        suite.commands_folder = options.junit + ".commands";
    }
    set_suite_context(std::move(suite));
    set_run_context(std::move(context));
    const run_context& run = current_run();
    warn_of_unmatched_words(cases, options);

    expectations expected;
    expectations previous;
    if (const int status = read_expectation_files(cases, options, expected, previous)) {
        return status;
    }
    std::vector<case_outcome> schedule = make_schedule(cases, options, shuffle, run.settings.seed);
    for (auto& outcome : schedule) {
        outcome.expected = expected.find(outcome.test->name);
    }
    if (options.list) {
        std::vector<case_outcome> once = make_schedule(
            cases,
            [&] {
                auto o = options;
                o.repeat = 1;
                return o;
            }(),
            shuffle, run.settings.seed);
        return list_cases(once, options);
    }
    // The built-in tool is checked like --tool: a usage error before any case runs.
    if (options.tool.empty()) {
        if (const auto problem = tool_problem(run.tool.string()); !problem.empty()) {
            complain("the built-in tool cannot run: " + problem + ", with --tool PATH");
            return exit_usage;
        }
    }

    // Before any thread: the guard that resumes a suite a tool stopped is forked.
    const suite_shield shield;
    // Watching from before the first line, so an early Ctrl-C still gets a clean report.
    interrupt_watch watch;
    if (!options.quiet) {
        print_report(header(cases, schedule, shuffle) +
                     (shield.shortfall().empty() ? "" : "note: " + shield.shortfall() + "\n"));
    }
    const std::string timestamp = utc_now();
    const auto started = clock::now();
    progress_printer progress(options.repeat, schedule.size(),
                              {options.quiet, options.verbose, options.colour});
    run_schedule(
        schedule, options.threads, options.repeat, options.fail_fast, watch,
        [&](const case_outcome& outcome) { progress.finished(outcome); },
        [&](std::size_t workers, const std::system_error& error) {
            complain("note: only " + std::to_string(workers) + " of " +
                     std::to_string(std::min<std::size_t>(options.threads, schedule.size())) +
                     " worker threads could start (" + error.code().message() +
                     "); the cases run on those");
        });
    end_descendants();
    recheck_sandboxes(schedule);
    const auto total = clock::now() - started;

    print_report(failures_text(schedule, options.repeat));
    int junit_status = exit_passed;
    if (!options.junit.empty()) {
        try {
            const junit_run about{
                current_suite().suite_name, options.repeat,    total, timestamp, host_name(),
                run.tool.string(),          HOOK_CHAIN_VERSION};
            write_report_file(options.junit == "-" ? "/dev/stdout" : options.junit,
                              junit_text(schedule, about));
        } catch (const std::exception& error) {
            complain(error.what());
            junit_status = exit_unwritten;
        }
    }
    if (!options.write_expect.empty()) {
        if (!write_expectations(schedule, previous, options, watch.interrupted())) {
            junit_status = exit_unwritten;
        }
    }
    const closing_report closing =
        closing_text(schedule, watch.interrupted(), total, options.quiet);
    if (!options.json.empty()) {
        const int expected_status = watch.interrupted()           ? exit_interrupted
                                    : junit_status != exit_passed ? junit_status
                                                                  : closing.status;
        try {
            const json_run about{current_suite().suite_name,
                                 HOOK_CHAIN_VERSION,
                                 run.tool.string(),
                                 run.settings.seed,
                                 shuffle,
                                 &options,
                                 host_name(),
                                 timestamp,
                                 total,
                                 expected_status,
                                 watch.interrupted()};
            write_report_file(options.json == "-" ? "/dev/stdout" : options.json,
                              json_results(schedule, about));
        } catch (const std::exception& error) {
            complain(error.what());
            junit_status = exit_unwritten;
        }
    }
    print_report(closing.text);
    const int status = junit_status != exit_passed ? junit_status : closing.status;
    const int written = unwritten(current_suite().report == stdout ? "the report to standard output"
                                                                   : "the report to standard error",
                                  status);
    return watch.interrupted() ? exit_interrupted : written;
}

} // namespace hook_chain
