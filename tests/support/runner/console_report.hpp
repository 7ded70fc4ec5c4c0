// The human report on standard output: a line per case as it finishes, the failures in full,
// the closing lines that CI reads, and the run's exit status. A failed write to standard output
// is recorded in the run's context. Throws nothing but std::bad_alloc.
#pragma once

#include "outcome.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

namespace hook_chain {

// Flushes standard output and records the first error of a write to it.
void flush_report();

// Prints each case's line as it finishes; colour only on a terminal that wants it (NO_COLOR
// unset). Called from the worker threads.
class progress_printer {
public:
    explicit progress_printer(unsigned repeat);

    void finished(const case_outcome& outcome);

private:
    std::mutex mutex_;
    unsigned repeat_;
    bool colour_;
};

// Each failed case in full, then their names together.
void print_failures(const std::vector<case_outcome>& schedule, unsigned repeat);

// The closing lines, the last one `result: P passed, F failed`; returns the run's exit status
// given `status` so far (the JUnit file's).
int print_closing(const std::vector<case_outcome>& schedule, bool interrupted,
                  std::chrono::steady_clock::duration total, int status);

} // namespace hook_chain
