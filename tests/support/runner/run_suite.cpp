#include "../process.hpp"
#include "../runner.hpp"
#include "console_report.hpp"
#include "execution.hpp"
#include "junit.hpp"
#include "options.hpp"
#include "report_file.hpp"
#include "run_context.hpp"
#include "signal_watch.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

// Prints help, the version or a usage error and returns its status.
int finish_early(const usage_exit& exit) {
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    flush_report();
    return exit.status;
}

int list_cases(std::span<const test_case> cases, const runner_options& options) {
    for (const auto& test : cases) {
        if (selected(test.name, options)) {
            std::printf("%.*s\n", static_cast<int>(test.name.size()), test.name.data());
        }
    }
    flush_report();
    if (const int error = stdout_error()) {
        std::fprintf(stderr, "%s: cannot write the list to standard output: %s\n",
                     current_run().suite_name.c_str(), std::strerror(error));
        return exit_unwritten;
    }
    return exit_passed;
}

} // namespace

int run_suite(std::span<const test_case> cases, int argc, char** argv, const char* name) {
    run_context context;
    context.suite_name = name;
    // Without standard output there is no report; and the descriptor must not be left free for
    // the first pipe or file the run opens, which the report would then be written into.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: standard output is closed; the report has nowhere to go\n", name);
        return exit_unwritten;
    }
    auto parsed = parse_options(argc, argv, {context.suite_name, context.tool});
    if (const auto* exit = std::get_if<usage_exit>(&parsed)) {
        return finish_early(*exit);
    }
    const auto& options = std::get<runner_options>(parsed);
    // Absolute, so the host settings carry a path that does not depend on a working directory.
    if (!options.tool.empty()) {
        context.tool = std::filesystem::absolute(options.tool);
    }
    context.settings.tool_timeout =
        std::chrono::milliseconds(std::llround(options.timeout_seconds * 1000));
    context.settings.output_limit = static_cast<std::size_t>(options.output_limit);
    const bool shuffle = options.shuffle || options.seed;
    context.settings.seed = options.seed.value_or(std::random_device{}());
    set_run_context(std::move(context));
    const run_context& run = current_run();
    if (options.list) {
        return list_cases(cases, options);
    }

    // Watching from before the first line, so an early Ctrl-C still gets a clean report.
    interrupt_watch watch;
    std::vector<case_outcome> schedule = make_schedule(cases, options, shuffle, run.settings.seed);
    std::printf("running %zu case%s against %s\n", schedule.size(), schedule.size() == 1 ? "" : "s",
                run.tool.c_str());
    if (shuffle) {
        std::printf("shuffling with --seed %llu\n",
                    static_cast<unsigned long long>(run.settings.seed));
    }
    // Orphans of the tool's processes come back to the suite, which ends them with their run.
    if (!contain_descendants()) {
        std::printf("note: this kernel cannot hand orphaned processes to the suite; whatever a "
                    "tool leaves running in a session of its own may outlive its run\n");
    }
    flush_report();

    const auto started = clock::now();
    progress_printer progress(options.repeat);
    run_schedule(schedule, options.threads, options.repeat, watch,
                 [&](const case_outcome& outcome) { progress.finished(outcome); });
    end_descendants();
    const auto total = clock::now() - started;

    print_failures(schedule, options.repeat);
    int status = exit_passed;
    if (!options.junit.empty()) {
        try {
            write_report_file(options.junit,
                              junit_text(schedule, {run.suite_name, options.repeat, total}));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", run.suite_name.c_str(), error.what());
            status = exit_unwritten;
        }
    }
    return print_closing(schedule, watch.interrupted(), total, status);
}

} // namespace hook_chain
