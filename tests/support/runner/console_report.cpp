/*
 * Turns case outcomes into the text a person reads and into the exit status of the run. While the
 * schedule runs, workers hand each finished outcome to a shared printer, which counts it under a
 * mutex and writes its line to the report stream. failures_text and closing_text then walk the
 * whole schedule and only build text. They take no lock, so they must wait until the workers are
 * done, since folding a repeated failure can still rewrite an outcome that finished earlier.
 */
#include "console_report.hpp"

#include "../runner.hpp"
#include "../text.hpp"
#include "suite_context.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace hook_chain {
namespace {

// The same test that makes run_schedule stop under --fail-fast, so the lines shown under -q and
// the failures listed at the end agree with what stops a run.
bool unsuccessful(const case_outcome& o) {
    return fails_the_run(o);
}

// Only 1 takes the singular: 0 gives "0 cases", 1 gives "1 case".
std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

} // namespace

void print_report(std::string_view text) {
    std::FILE* out = current_suite().report;
    std::fwrite(text.data(), 1, text.size(), out);
    // The stream is buffered, so a full disk or closed pipe may show only at the flush. ferror
    // also catches a write that already failed inside fwrite, after which the flush can succeed
    // with nothing left to write.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        note_stdout_error(errno != 0 ? errno : EIO);
    }
}

bool use_colour(colour_mode mode, bool terminal, const char* no_color) noexcept {
    // An explicit mode wins over both the terminal and NO_COLOR, so colour can be forced into a
    // pipe.
    if (mode != colour_mode::automatic) {
        return mode == colour_mode::always;
    }
    // NO_COLOR counts only when it holds a value (no-color.org).
    return terminal && (no_color == nullptr || *no_color == '\0');
}

std::string progress_line(const case_outcome& outcome, unsigned repeat, bool colour,
                          std::size_t finished, std::size_t count, bool with_count,
                          bool with_promise) {
    // Every word is padded to six characters, so the case names line up whatever the status.
    const char* word = "ok    ";
    const char* paint = "\033[32m";
    switch (outcome.status) {
    case case_status::passed:
        // An expectation turns the colours round: a pass against it is red because it fails the
        // run, while the failure it foretold is only yellow.
        if (outcome.expected != nullptr) {
            word = "XPASS ", paint = "\033[31m";
        }
        break;
    case case_status::failed:
        word = "FAILED", paint = "\033[31m";
        if (outcome.expected != nullptr) {
            word = "XFAIL ", paint = "\033[33m";
        }
        break;
    case case_status::error:
        word = "ERROR ", paint = "\033[31m";
        break;
    case case_status::ignored:
        word = "ignore", paint = "\033[33m";
        break;
    case case_status::interrupted:
    case case_status::not_run:
        word = "INTR  ", paint = "\033[33m";
        break;
    }
    std::string line;
    if (with_count) {
        line += "[" + std::to_string(finished) + "/" + std::to_string(count) + "] ";
    }
    // Only the word is painted, and the reset follows it at once, so the name and time keep the
    // terminal's own colour.
    line += colour ? std::string(paint) + word + "\033[0m" : std::string(word);
    line += " " + display_name(outcome, repeat) + " (" + duration_text(outcome.elapsed) + ")";
    if (with_promise && !outcome.test->promise.empty()) {
        line += "  promise: " + std::string(outcome.test->promise);
    }
    return line + "\n";
}

// colour_ is computed from terminal_, so terminal_ must stay declared before it in the class:
// members are initialised in declaration order. The suite's report stream must be set before a
// printer is built.
progress_printer::progress_printer(unsigned repeat, std::size_t count, const line_style& style)
    : repeat_(repeat), count_(count), style_(style),
      terminal_(::isatty(::fileno(current_suite().report)) != 0),
      colour_(use_colour(style.colour, terminal_, std::getenv("NO_COLOR"))) {}

void progress_printer::finished(const case_outcome& outcome) {
    std::lock_guard lock(mutex_);
    // Counted before the quiet return, so hidden cases still move the count: after nine silent
    // passes out of 20, a failure shows as [10/20]. Holding the lock through the print keeps the
    // numbers rising from line to line.
    ++finished_;
    if (style_.quiet && !unsuccessful(outcome)) {
        return;
    }
    print_report(
        progress_line(outcome, repeat_, colour_, finished_, count_, terminal_, style_.verbose));
}

std::string failures_text(const std::vector<case_outcome>& schedule, unsigned repeat) {
    std::string text;
    if (std::any_of(schedule.begin(), schedule.end(), unsuccessful)) {
        text += "\nfailures:\n";
        // Cases come in schedule order, not in the order they finished.
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                text +=
                    "\n---- " + display_name(o, repeat) + " ----\n" + printable(failure_details(o));
            }
        }
        // The names again, together, for a report that scrolled away.
        text += "\nfailed:\n";
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                const verdict v = verdict_of(o);
                text += "    " + display_name(o, repeat) +
                        (v == verdict::error   ? " (error: could not be set up)"
                         : v == verdict::xpass ? " (passes now: remove its expectation)"
                                               : "") +
                        "\n";
            }
        }
    }
    // Passing cases are not shown in full; what they said of themselves, what cleaning up after
    // them met, or how long they took, is.
    std::string notes;
    // Gathered apart first, so that the "notes:" heading appears only when some case has something
    // to say.
    for (const auto& o : schedule) {
        if (!unsuccessful(o)) {
            const std::string lines = notes_lines(o);
            if (!lines.empty()) {
                notes += "\n---- " + display_name(o, repeat) + " (passed) ----\n" + lines;
            }
        }
    }
    if (!notes.empty()) {
        text += "\nnotes:\n" + printable(notes);
    }
    return text;
}

closing_report closing_text(const std::vector<case_outcome>& schedule, bool interrupted,
                            std::chrono::steady_clock::duration total, bool quiet) {
    std::size_t passed = 0, failed = 0, errors = 0, unfinished = 0, not_run = 0, xfail = 0,
                xpass = 0;
    std::vector<std::string> left;
    for (const auto& o : schedule) {
        const verdict v = verdict_of(o);
        // Each comparison adds 0 or 1.
        passed += v == verdict::passed;
        failed += v == verdict::failed;
        errors += v == verdict::error;
        xfail += v == verdict::xfail;
        xpass += v == verdict::xpass;
        // These two come from the status rather than the verdict. run_schedule relabels
        // never-started cases as not_run only when no interrupt came, so after an interrupt they
        // count here as unfinished.
        unfinished += o.status == case_status::interrupted;
        not_run += o.status == case_status::not_run;
        for (const auto& entry : o.journal.left_on_disk) {
            // The paths together; the reasons are with each case above.
            left.push_back(entry.path.string());
        }
    }
    closing_report report;
    // A tool's failure says more than the machine's trouble: 1 wins over 4.
    report.status = failed > 0 || xpass > 0 || !left.empty() ? exit_failed
                    : errors > 0                             ? exit_machine
                                                             : exit_passed;
    if (interrupted) {
        report.status = exit_interrupted;
    }
    std::string& text = report.text;
    // The status is already settled, so quiet shortens the text without changing the exit code.
    if (!quiet) {
        text += "\n";
        if (interrupted) {
            text += "interrupted: " + plural(unfinished, "case", "cases") + " did not finish\n";
        }
        if (not_run > 0) {
            text += "--fail-fast: " + plural(not_run, "case", "cases") + " did not run\n";
        }
        text += "finished in " + duration_text(total) + "\n";
        // CI tools read the last line; errors count as failed there and are told apart above.
        if (errors > 0) {
            text += plural(errors, "error", "errors") +
                    ": the machine could not set the case up; counted as failed\n";
        }
        // Split out of the last line's counts: an expected failure is neither passed nor
        // failed, and an unexpected pass fails the run, so it counts as failed there.
        if (xfail > 0 || xpass > 0) {
            text += plural(xfail, "expected failure", "expected failures") + " (XFAIL), " +
                    plural(xpass, "unexpected pass", "unexpected passes") +
                    " (XPASS, counted as failed)\n";
        }
        if (!left.empty()) {
            std::string paths;
            for (const auto& path : left) {
                paths += (paths.empty() ? "" : ", ") + path;
            }
            text += printable(plural(left.size(), "sandbox", "sandboxes") +
                              " could not be removed: " + paths + "\n");
        }
    }
    // With 10 passed, 1 failed, 2 errors, 1 unexpected pass and 3 expected failures this reads
    // "result: 10 passed, 4 failed"; the 3 appear only in the XFAIL line above.
    text += "result: " + std::to_string(passed) + " passed, " +
            std::to_string(failed + errors + xpass) + " failed";
    if (!left.empty()) {
        text += ", " + plural(left.size(), "sandbox", "sandboxes") + " left on disk";
    }
    text += "\n";
    return report;
}

} // namespace hook_chain
