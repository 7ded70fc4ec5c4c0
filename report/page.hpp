// The conformance page: every case of every run, grouped by suite, against every column (an
// implementation, or one run of it), as one self-contained HTML document that loads nothing
// from anywhere and runs no script but its own. Nothing here throws but std::bad_alloc.
#pragma once

#include "results.hpp"

#include <string>
#include <vector>

namespace hook_chain::report {

// One column of the grid: the runs of one implementation (one per suite at most), under the
// name given for it or, without one, its tool's path.
struct column {
    std::string label;
    std::vector<run_record> runs;
};

// A run and the name given for it on the command line (empty: none).
struct named_run {
    std::string name;
    run_record run;
};

// Runs of the same name (or, without names, of the same tool) share a column when they are of
// different suites; a second run of a suite the column already holds starts a new column, so one
// tool run twice gives two columns side by side. Columns keep the order of their first run.
std::vector<column> arrange_columns(std::vector<named_run> runs);

struct page_settings {
    std::string title = "vesk conformance";
    // The promises in the order the contract lists them; rows follow it, unknown ones last.
    std::vector<std::string> promise_order;
    // What a promise's link points at, before "#<promise>".
    std::string contract_url = "CONTRACT.md";
    // The value of the page's script and style nonce; a fresh random one for every page.
    std::string nonce;
};

std::string render_page(const std::vector<column>& columns, const page_settings& settings);

// The promises of a contract document, in order: the headings of its promises section.
std::vector<std::string> contract_promises(std::string_view contract_text);

} // namespace hook_chain::report
