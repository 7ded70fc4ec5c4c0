// The human report: a line per case as it finishes, the failures in full, the closing lines
// that CI reads, and the run's exit status. The texts are built by pure functions; printing
// goes to the run context's report stream and records its first error there. Throws nothing
// but std::bad_alloc.
#pragma once

#include "outcome.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace hook_chain {

// Writes `text` to the report stream, flushes it, and records the first error.
void print_report(std::string_view text);

// The line of a finished case: its word, name and time; `[n/N] ` in front when `count` is set
// (n finished of N), coloured when `colour`.
std::string progress_line(const case_outcome& outcome, unsigned repeat, bool colour,
                          std::size_t finished, std::size_t count, bool with_count);

// Prints each case's line as it finishes; colour and the [n/N] count only on a terminal, colour
// only when NO_COLOR is unset; with `quiet` only unsuccessful cases. Called from the workers.
class progress_printer {
public:
    progress_printer(unsigned repeat, std::size_t count, bool quiet);

    void finished(const case_outcome& outcome);

private:
    std::mutex mutex_;
    unsigned repeat_;
    std::size_t count_;
    std::size_t finished_ = 0;
    bool quiet_;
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

// The closing lines and the run's exit status; `quiet` keeps the last line only.
closing_report closing_text(const std::vector<case_outcome>& schedule, bool interrupted,
                            std::chrono::steady_clock::duration total, bool quiet);

} // namespace hook_chain
