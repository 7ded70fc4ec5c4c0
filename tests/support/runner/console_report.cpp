#include "console_report.hpp"

#include "../runner.hpp"
#include "../text.hpp"
#include "run_context.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace hook_chain {

void flush_report() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        note_stdout_error(errno != 0 ? errno : EIO);
    }
}

progress_printer::progress_printer(unsigned repeat)
    : repeat_(repeat), colour_(::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR")) {}

void progress_printer::finished(const case_outcome& outcome) {
    const char* word = "ok    ";
    const char* colour = "\033[32m";
    if (outcome.status == case_status::failed) {
        word = "FAILED", colour = "\033[31m";
    } else if (outcome.status == case_status::error) {
        word = "ERROR ", colour = "\033[31m";
    } else if (outcome.status == case_status::ignored) {
        word = "ignore", colour = "\033[33m";
    } else if (outcome.status == case_status::interrupted) {
        word = "INTR  ", colour = "\033[33m";
    }
    std::lock_guard lock(mutex_);
    std::printf("%s%s%s %s (%s)\n", colour_ ? colour : "", word, colour_ ? "\033[0m" : "",
                display_name(outcome, repeat_).c_str(), duration_text(outcome.elapsed).c_str());
    flush_report();
}

void print_failures(const std::vector<case_outcome>& schedule, unsigned repeat) {
    auto unsuccessful = [](const case_outcome& o) {
        return o.status == case_status::failed || o.status == case_status::error;
    };
    const auto failures = std::count_if(schedule.begin(), schedule.end(), unsuccessful);
    if (failures > 0) {
        std::printf("\nfailures:\n");
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                const std::string text =
                    "\n---- " + display_name(o, repeat) + " ----\n" + printable(failure_details(o));
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
        }
        // The names again, together, for a report that scrolled away.
        std::printf("\nfailed:\n");
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                std::printf("    %s%s\n", display_name(o, repeat).c_str(),
                            o.status == case_status::error ? " (error: could not be set up)" : "");
            }
        }
    }
}

int print_closing(const std::vector<case_outcome>& schedule, bool interrupted,
                  std::chrono::steady_clock::duration total, int status) {
    std::size_t passed = 0, failed = 0, errors = 0, unfinished = 0;
    for (const auto& o : schedule) {
        passed += o.status == case_status::passed;
        failed += o.status == case_status::failed;
        errors += o.status == case_status::error;
        unfinished += o.status == case_status::interrupted;
    }
    if (status == 0 && failed + errors > 0) {
        status = exit_failed;
    }
    std::printf("\n");
    if (interrupted) {
        std::printf("interrupted: %zu case%s did not finish\n", unfinished,
                    unfinished == 1 ? "" : "s");
    }
    std::printf("finished in %s\n", duration_text(total).c_str());
    // CI tools read the last line; errors count as failed there and are told apart just above.
    if (errors > 0) {
        std::printf("%zu error%s: the machine could not set the case up; counted as failed\n",
                    errors, errors == 1 ? "" : "s");
    }
    std::printf("result: %zu passed, %zu failed\n", passed, failed + errors);
    flush_report();
    if (const int error = stdout_error()) {
        std::fprintf(stderr, "%s: cannot write the report to standard output: %s\n",
                     current_run().suite_name.c_str(), std::strerror(error));
        status = exit_unwritten;
    }
    return interrupted ? exit_interrupted : status;
}

} // namespace hook_chain
