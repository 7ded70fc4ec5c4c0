// The human report: a line per case as it finishes, the failures in full, the closing lines
// that CI reads, and the run's exit status. The texts are built by pure functions; printing
// goes to the run context's report stream and records its first error there. Throws nothing
// but std::bad_alloc.
#pragma once

#include "options.hpp"
#include "outcome.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace hook_chain {

// Writes `text` to the report stream, flushes it, and records the first error.
void print_report(std::string_view text);

// Whether case lines are coloured: as --color says, and with `automatic` on a terminal unless
// NO_COLOR holds a value (`no_color`, null when it is unset; set but empty counts as unset).
bool use_colour(colour_mode mode, bool terminal, const char* no_color) noexcept;

// The line of a finished case: its word, name and time; `[n/N] ` in front when `with_count`
// (n finished of N), coloured when `colour`, its promise after it when `with_promise`.
std::string progress_line(const case_outcome& outcome, unsigned repeat, bool colour,
                          std::size_t finished, std::size_t count, bool with_count,
                          bool with_promise = false);

// How case lines are printed: -q, -v and --color.
struct line_style {
    bool quiet = false;   // only unsuccessful cases
    bool verbose = false; // each case's promise too
    colour_mode colour = colour_mode::automatic;
};

// Prints each case's line as it finishes; the [n/N] count only on a terminal, colour as
// use_colour says. Called from the workers.
class progress_printer {
public:
    progress_printer(unsigned repeat, std::size_t count, const line_style& style);

    void finished(const case_outcome& outcome);

private:
    std::mutex mutex_;
    unsigned repeat_;
    std::size_t count_;
    std::size_t finished_ = 0;
    line_style style_;
    bool terminal_;
    bool colour_;
};

// Each unsuccessful case in full, then their names together; then the passing cases that left
// a sandbox on disk or ran long. Empty when there is nothing to show.
std::string failures_text(const std::vector<case_outcome>& schedule, unsigned repeat);

struct closing_report {
    std::string text; // ends with the last line, `result: P passed, F failed`
    int status = 0;
};

// The closing lines and the run's exit status: 1 when a case failed or left its sandbox on disk,
// else 4 when the machine could not set a case up, else 0 (130 when interrupted, whatever the
// rest). The last line is `result: P passed, F failed`, errors counted as failed, with
// `, N sandboxes left on disk` after it when any was; `quiet` keeps the last line only.
closing_report closing_text(const std::vector<case_outcome>& schedule, bool interrupted,
                            std::chrono::steady_clock::duration total, bool quiet);

} // namespace hook_chain
