/*
 * Turns parsed runs into one HTML string in three stages: arrange_columns assigns each run to a
 * column, build_grid lays the cases out as rows and reduces every cell to one verdict, and the
 * write_ functions stream the markup in page order. The grid keeps pointers into the columns it
 * was built from, so those must stay alive and unchanged while the page is rendered. Cells and
 * failure sections are tied together by ids computed from the same column and row numbers. Text
 * from the runs' free-form fields passes through html_text on its way out, while marks and class
 * names come from a fixed table and are written as they stand.
 */
#include "page.hpp"

#include "html_text.hpp"
#include "page_assets.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace hook_chain::report {
namespace {

// How one verdict appears on the page. The fields are written without escaping, so they must hold
// no markup characters.
struct verdict_look {
    std::string_view verdict;
    std::string_view mark; // a sign and a word, so no verdict depends on colour
    std::string_view css;
};

// The order here is the order of the legend and of the totals. "not run" has to stay last, because
// look_of falls back to the last entry. Each css name needs its rule in page_style.
constexpr verdict_look looks[] = {
    {"passed", "\u2713 passed", "v-passed"},
    {"failed", "\u2717 FAILED", "v-failed"},
    {"error", "! ERROR", "v-error"},
    {"xfail", "x expected failure", "v-xfail"},
    {"xpass", "\u2713! unexpected pass", "v-xpass"},
    {"not run", "\u2013 not run", "v-not-run"},
};

// Returns a reference into the static table, so it never dangles; a verdict the table does not
// know gets the look of "not run".
const verdict_look& look_of(std::string_view verdict) {
    for (const auto& look : looks) {
        if (look.verdict == verdict) {
            return look;
        }
    }
    return looks[std::size(looks) - 1];
}

// The position in `verdicts`, where a smaller number means worse. An unknown verdict gets the
// position past the end and so counts as the mildest.
std::size_t severity(std::string_view verdict) {
    const auto found = std::find(std::begin(verdicts), std::end(verdicts), verdict);
    return static_cast<std::size_t>(found - std::begin(verdicts));
}

// Decides both whether a grid cell links to a failure and whether that failure's section is
// written. The two places must use the same test, or a link would lead nowhere.
bool opens(std::string_view verdict) {
    return verdict != "passed" && verdict != "not run";
}

// One row of the grid: a case of a suite, and the promise it proves.
struct row_key {
    // Suite and name together identify a row; the promise only sorts it and supplies its link.
    std::string suite;
    std::string name;
    std::string promise;
};

// What one column holds for one row: every iteration of the case, the worst verdict shown.
struct cell {
    // Borrowed from the columns given to build_grid, not owned.
    std::vector<const case_record*> iterations;
    std::string verdict = "not run";
};

// The indices of `cells` run parallel to the columns passed to build_grid and to `rows`, so
// cells[1][4] is the second column's result for the fifth row.
struct grid {
    std::vector<std::string> suites;      // in the order of first appearance
    std::vector<row_key> rows;            // grouped by suite, in the contract's order
    std::vector<std::vector<cell>> cells; // [column][row]
};

// Works in two passes over the runs. The first collects suites and distinct cases, which are then
// sorted; the second files each case record under its final row number.
grid build_grid(const std::vector<column>& columns, const std::vector<std::string>& order) {
    grid g;
    std::map<std::pair<std::string, std::string>, std::string> promise_of;
    for (const auto& c : columns) {
        for (const auto& run : c.runs) {
            if (std::find(g.suites.begin(), g.suites.end(), run.suite) == g.suites.end()) {
                g.suites.push_back(run.suite);
            }
            for (const auto& k : run.cases) {
                // Inserts only a case not seen before, so iterations and other columns add no
                // second row. If records of one case name different promises, the first one met is
                // kept.
                auto [at, added] = promise_of.try_emplace({run.suite, k.name}, k.promise);
                if (added) {
                    g.rows.push_back({run.suite, k.name, k.promise});
                }
            }
        }
    }
    // A promise missing from `order` gets the position order.size(), behind all listed ones. With
    // the order {A, B}, a row for B ranks 1 while C and D both rank 2, and the promise text then
    // puts C before D. The case name settles what is left.
    const auto rank = [&](const row_key& r) {
        const auto suite = std::find(g.suites.begin(), g.suites.end(), r.suite);
        const auto promise = std::find(order.begin(), order.end(), r.promise);
        return std::tuple(suite - g.suites.begin(), promise - order.begin(), r.promise, r.name);
    };
    std::stable_sort(g.rows.begin(), g.rows.end(),
                     [&](const row_key& a, const row_key& b) { return rank(a) < rank(b); });
    // Built only after the sort, since sorting changes the row numbers.
    std::map<std::pair<std::string, std::string>, std::size_t> row_of;
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
        row_of[{g.rows[i].suite, g.rows[i].name}] = i;
    }
    for (const auto& c : columns) {
        // Every column gets a cell for every row; those no record reaches keep "not run".
        std::vector<cell> cells(g.rows.size());
        for (const auto& run : c.runs) {
            for (const auto& k : run.cases) {
                // The lookup cannot fail, because the first pass went over these same records and
                // made a row for each.
                cell& target = cells[row_of.at({run.suite, k.name})];
                // The first record replaces the initial "not run" without a comparison, as that is
                // a placeholder and not a result. Later ones replace the verdict only when
                // strictly worse, so passed, failed, passed shows failed.
                if (target.iterations.empty() || severity(k.verdict) < severity(target.verdict)) {
                    target.verdict = k.verdict;
                }
                target.iterations.push_back(&k);
            }
        }
        g.cells.push_back(std::move(cells));
    }
    return g;
}

// The anchor shared by a grid cell and its failure section, such as "f-1-4". The numbers are those
// at rendering time, so links still hold after the script has moved columns.
std::string failure_id(std::size_t column, std::size_t row) {
    return "f-" + std::to_string(column) + "-" + std::to_string(row);
}

// The precision counts significant digits, not decimals: 0.01234 gives "0.012 s" and 12.345 gives
// "12.3 s".
std::string seconds_text(double seconds) {
    std::ostringstream out;
    out.precision(seconds < 10 ? 2 : 3);
    out << seconds << " s";
    return out.str();
}

// A block of text exactly as it was. The parser drops one line break right after <pre>, so one
// is always written: a text that starts with a line break keeps it.
void write_pre(std::ostream& out, std::string_view bytes, std::string_view css = "",
               const std::string& id = "") {
    // Only `bytes` is escaped. The class and the id are written raw, so callers must pass fixed
    // names or generated ids, never text from a run.
    out << "<pre";
    if (!css.empty()) {
        out << " class=\"" << css << "\"";
    }
    if (!id.empty()) {
        out << " id=\"" << id << "\"";
    }
    out << ">\n" << html_text(bytes) << "</pre>\n";
}

// The size line is written even for an empty stream, so a reader can tell that there was no
// output; the text block follows only when there are bytes to show.
void write_stream(std::ostream& out, std::string_view name, const stream_record& s) {
    out << "<div class=\"note\">" << name << ": " << s.size << " bytes";
    if (s.cut != 0) {
        out << ", " << s.cut << " cut";
    }
    out << "</div>\n";
    if (!s.bytes.empty()) {
        write_pre(out, s.bytes);
    }
}

// Writes one iteration of a case. Parts whose field is empty are left out, while the number of
// tool runs is always given.
void write_case_details(std::ostream& out, const case_record& k, const std::string& id,
                        std::size_t iteration_count) {
    // The count covers all iterations of the cell, including passing ones that are not written.
    // One failure among five runs therefore still says which run it was.
    if (iteration_count > 1) {
        out << "<h4>run " << k.iteration << ": " << look_of(k.verdict).mark << "</h4>\n";
    }
    if (!k.expectation.empty()) {
        out << "<p>expected to fail: " << html_text(k.expectation) << "</p>\n";
    }
    if (!k.message.empty()) {
        write_pre(out, k.message, "message");
    }
    if (!k.location.empty()) {
        out << "<p class=\"note\">at " << html_text(k.location) << "</p>\n";
    }
    if (!k.history_commands.empty()) {
        // Swaps the leading "f" of the section's id for "r" and adds the iteration: "f-1-4" with
        // iteration 2 gives "r-1-4-2". The copy button finds its text by this id, so it must be
        // unique in the page.
        const std::string replay = "r" + id.substr(1) + "-" + std::to_string(k.iteration);
        out << "<p>The shortest failing history, as commands to paste into bash "
            << "<button type=\"button\" data-copy=\"" << replay << "\">copy</button></p>\n";
        write_pre(out, k.history_commands, "replay", replay);
    }
    for (const auto& note : k.notes) {
        out << "<p class=\"note\">" << html_text(note) << "</p>\n";
    }
    if (!k.fixture.empty()) {
        out << "<p class=\"note\">laid out for the tool:</p>\n<ul class=\"note\">\n";
        for (const auto& f : k.fixture) {
            out << "<li>" << html_text(f) << "</li>\n";
        }
        out << "</ul>\n";
    }
    out << "<p>" << k.tool_runs.size() << " tool run" << (k.tool_runs.size() == 1 ? "" : "s")
        << "</p>\n";
    std::size_t number = 0;
    for (const auto& run : k.tool_runs) {
        out << "<div class=\"tool-run\">\n<div class=\"run-head\">run " << ++number << ": "
            << html_text(run.result) << " after " << seconds_text(run.seconds) << "</div>\n";
        write_pre(out, run.command_line, "command");
        write_stream(out, "stdin", run.input);
        write_stream(out, "stdout", run.output);
        write_stream(out, "stderr", run.errors);
        if (!run.left_behind.empty()) {
            out << "<p class=\"note\">left behind:</p>\n";
            write_pre(out, run.left_behind);
        }
        out << "</div>\n";
    }
}

// The fragment is joined on before escaping, so the result can go straight into a quoted href.
std::string contract_link(const page_settings& settings, const std::string& promise) {
    return html_text(settings.contract_url + "#" + promise);
}

void write_column_head(std::ostream& out, const column& c, std::size_t index) {
    // The class "c" marks a cell that belongs to a column. The script moves columns by counting
    // such cells, so header, body and totals rows must each have exactly one per column, and row
    // headings must not carry it.
    out << "<th class=\"c col\" data-column=\"" << index << "\"><div class=\"label\">"
        << html_text(c.label) << "</div>\n";
    // A set, so a tool used for several suites is named once.
    std::set<std::string> tools;
    for (const auto& run : c.runs) {
        tools.insert(run.tool);
    }
    for (const auto& tool : tools) {
        // A column without a given name already has its tool as label, which is not repeated.
        if (tool != c.label) {
            out << "<div class=\"tool\">" << html_text(tool) << "</div>\n";
        }
    }
    for (const auto& run : c.runs) {
        out << "<div class=\"run\">" << html_text(run.suite) << " " << html_text(run.suite_version)
            << " \u00b7 " << html_text(run.started) << " \u00b7 seed " << html_text(run.seed)
            << "</div>\n";
    }
    // The script reads data-move as the step to take, -1 for left and 1 for right.
    out << "<div class=\"move\"><button type=\"button\" data-move=\"-1\" title=\"move left\">"
        << "\u25c0</button> <button type=\"button\" data-move=\"1\" title=\"move right\">"
        << "\u25b6</button></div></th>\n";
}

// Counts each row once, by the verdict its cell shows; iterations are not counted one by one.
void write_totals(std::ostream& out, const std::vector<cell>& cells) {
    // The keys are views of strings held by `cells` and by the looks table, both of which outlive
    // the map.
    std::map<std::string_view, std::size_t> counts;
    for (const auto& c : cells) {
        ++counts[c.verdict];
    }
    out << "<td class=\"c totals\"";
    for (const auto& look : looks) {
        // An attribute name cannot hold a space, so "not run" becomes data-not-run. Attributes are
        // written for zero counts too, while the visible list below leaves those out.
        std::string attribute(look.verdict);
        std::replace(attribute.begin(), attribute.end(), ' ', '-');
        out << " data-" << attribute << "=\"" << counts[look.verdict] << "\"";
    }
    out << ">";
    bool first = true;
    for (const auto& look : looks) {
        if (counts[look.verdict] != 0) {
            out << (first ? "" : "<br>") << counts[look.verdict] << " " << look.mark;
            first = false;
        }
    }
    out << "</td>\n";
}

// Whether the columns that ran a case disagree on it: a column without a verdict (not run, or
// no run of the suite) differs from none.
bool row_differs(const grid& g, std::size_t row) {
    // Empty until the first real verdict. Comparing each verdict with the one before is enough,
    // since an unbroken chain of equal ones means all are equal: passed, not run, passed does not
    // differ, while passed, not run, failed does.
    std::string_view seen;
    for (const auto& column_cells : g.cells) {
        const std::string_view verdict = column_cells[row].verdict;
        if (verdict == "not run") {
            continue;
        }
        if (!seen.empty() && verdict != seen) {
            return true;
        }
        seen = verdict;
    }
    return false;
}

// Uses the same test as the data-differs attribute, so the summary's number matches the rows the
// checkbox leaves visible.
std::size_t differing_rows(const grid& g) {
    std::size_t count = 0;
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
        count += row_differs(g, r) ? 1U : 0U;
    }
    return count;
}

// The nonce here must equal the one render_page puts on the script, or the browser refuses to run
// it. The policy is written before the style because a policy in a meta element governs only what
// comes after it.
void write_head(std::ostream& out, const page_settings& settings) {
    const std::string nonce = html_text(settings.nonce);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        // Nothing loads from anywhere, and only the page's own script and style apply: should
        // any text ever slip through as markup, it still could not run or fetch.
        << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
        << "style-src 'nonce-" << nonce << "'; script-src 'nonce-" << nonce
        << "'; img-src data:; base-uri 'none'; form-action 'none'\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>" << html_text(settings.title) << "</title>\n<style nonce=\"" << nonce << "\">"
        << page_style << "</style>\n</head>\n";
}

void write_grid(std::ostream& out, const std::vector<column>& columns, const grid& g,
                const page_settings& settings) {
    out << "<table id=\"grid\">\n<thead><tr><th class=\"corner\">promise and case</th>\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        write_column_head(out, columns[c], c);
    }
    out << "</tr></thead>\n";
    std::string suite;
    for (std::size_t r = 0; r < g.rows.size(); ++r) {
        const row_key& row = g.rows[r];
        // Rows arrive sorted by suite, so a change of name starts a new group. The test for the
        // first row is needed for a suite with an empty name, which would equal the initial value
        // and open no group.
        if (r == 0 || row.suite != suite) {
            // Each new group closes the one before it. The heading spans all columns plus the one
            // that holds the row headings.
            out << (r == 0 ? "" : "</tbody>\n") << "<tbody class=\"group\">\n"
                << "<tr class=\"group-head\"><th colspan=\"" << columns.size() + 1 << "\">"
                << html_text(row.suite) << "</th></tr>\n";
            suite = row.suite;
        }
        out << "<tr class=\"case\" data-case=\"" << html_text(row.suite + "." + row.name)
            << "\" data-differs=\"" << (row_differs(g, r) ? "yes" : "no")
            << "\"><th class=\"row\">";
        if (!row.promise.empty()) {
            out << "<a href=\"" << contract_link(settings, row.promise) << "\">"
                << html_text(row.promise) << "</a>";
        }
        out << "<div class=\"case-name\">" << html_text(row.name) << "</div></th>\n";
        for (std::size_t c = 0; c < columns.size(); ++c) {
            const cell& k = g.cells[c][r];
            const verdict_look& look = look_of(k.verdict);
            // Class and verdict are taken from the looks table and not from the record, so they
            // need no escaping.
            out << "<td class=\"c cell " << look.css << "\" data-verdict=\"" << look.verdict
                << "\">";
            if (opens(k.verdict)) {
                out << "<a href=\"#" << failure_id(c, r) << "\">" << look.mark << "</a>";
            } else {
                out << look.mark;
            }
            out << "</td>\n";
        }
        out << "</tr>\n";
    }
    // Closes the last group; without rows none was opened.
    if (!g.rows.empty()) {
        out << "</tbody>\n";
    }
    out << "<tfoot><tr><th>totals</th>\n";
    for (const auto& column_cells : g.cells) {
        write_totals(out, column_cells);
    }
    out << "</tr></tfoot>\n</table>\n";
}

// Goes column by column, so one implementation's failures stand together. The style hides each
// section until its link is followed.
void write_failures(std::ostream& out, const std::vector<column>& columns, const grid& g,
                    const page_settings& settings) {
    out << "<section id=\"failures\">\n<h2>Failures</h2>\n<p class=\"note\">A marked cell of the "
           "grid opens its failure here.</p>\n";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (std::size_t r = 0; r < g.rows.size(); ++r) {
            const cell& k = g.cells[c][r];
            if (!opens(k.verdict)) {
                continue;
            }
            const row_key& row = g.rows[r];
            const std::string id = failure_id(c, r);
            out << "<section class=\"failure\" id=\"" << id << "\" data-verdict=\"" << k.verdict
                << "\">\n<h3>" << look_of(k.verdict).mark << ": "
                << html_text(row.suite + "." + row.name) << " against "
                << html_text(columns[c].label) << "</h3>\n";
            if (!row.promise.empty()) {
                out << "<p>promise: <a href=\"" << contract_link(settings, row.promise) << "\">"
                    << html_text(row.promise) << "</a></p>\n";
            }
            // A cell that opens may also hold passing iterations; these are skipped, but they
            // still count in the total handed on.
            for (const case_record* iteration : k.iterations) {
                if (opens(iteration->verdict)) {
                    write_case_details(out, *iteration, id, k.iterations.size());
                }
            }
            out << "<p><a href=\"#grid\">back to the grid</a></p>\n</section>\n";
        }
    }
    out << "</section>\n";
}

} // namespace

// `keys` runs parallel to `columns` and records what each column was opened for. Take four unnamed
// runs of one tool, of suites a, b, a, b: the first two share a column, the third opens a second
// because a is taken, and the fourth joins that second one.
std::vector<column> arrange_columns(std::vector<named_run> runs) {
    std::vector<column> columns;
    std::vector<std::string> keys;
    for (auto& r : runs) {
        // The prefixes keep a run named "x" apart from an unnamed run whose tool is "x".
        const std::string key = r.name.empty() ? "tool:" + r.run.tool : "name:" + r.name;
        auto target = columns.end();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const bool has_suite =
                std::any_of(columns[i].runs.begin(), columns[i].runs.end(),
                            [&](const run_record& held) { return held.suite == r.run.suite; });
            if (keys[i] == key && !has_suite) {
                target = columns.begin() + static_cast<std::ptrdiff_t>(i);
                break;
            }
        }
        if (target == columns.end()) {
            columns.push_back({r.name.empty() ? r.run.tool : r.name, {}});
            keys.push_back(key);
            // Taken anew, because push_back may have moved the vector's storage and made earlier
            // iterators invalid.
            target = columns.end() - 1;
        }
        target->runs.push_back(std::move(r.run));
    }
    return columns;
}

// The grid is built first, because the summary at the top already needs its row and failure
// counts.
std::string render_page(const std::vector<column>& columns, const page_settings& settings) {
    const grid g = build_grid(columns, settings.promise_order);
    std::ostringstream out;
    write_head(out, settings);
    out << "<body>\n<header>\n<h1>" << html_text(settings.title) << "</h1>\n"
        << "<p id=\"summary\">" << columns.size() << " column" << (columns.size() == 1 ? "" : "s")
        << ", " << g.rows.size() << " case" << (g.rows.size() == 1 ? "" : "s") << ": "
        << differing_rows(g) << " differ between columns";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        // Counts cells, not iterations. An expected failure is not counted although it has a
        // section of its own, whereas an unexpected pass is.
        const auto failing = std::count_if(g.cells[c].begin(), g.cells[c].end(), [](const cell& k) {
            return k.verdict == "failed" || k.verdict == "error" || k.verdict == "xpass";
        });
        out << "; " << html_text(columns[c].label) << ": " << failing << " failing";
    }
    out << "</p>\n<p class=\"controls\"><label><input type=\"checkbox\" id=\"only-differing\"> "
        << "only the cases on which the columns that ran them differ</label></p>\n<p "
           "class=\"legend\">";
    for (const auto& look : looks) {
        out << "<span class=\"" << look.css << "\">" << look.mark << "</span>";
    }
    out << "</p>\n</header>\n";
    write_grid(out, columns, g, settings);
    write_failures(out, columns, g, settings);
    // The script runs as soon as it is parsed and looks up the table and the checkbox at once, so
    // it has to come after them. It is written raw and must not contain a closing script tag.
    out << "<script nonce=\"" << html_text(settings.nonce) << "\">" << page_script
        << "</script>\n</body>\n</html>\n";
    return out.str();
}

// Collects third-level headings between the exact line "## Promises" and the next second-level
// heading. From "## Promises", "### A", "### B", "## Notes", "### C" it returns A and B.
std::vector<std::string> contract_promises(std::string_view contract_text) {
    std::vector<std::string> promises;
    bool in_promises = false;
    std::size_t at = 0;
    while (at < contract_text.size()) {
        // A last line without a line feed gives npos, which the minimum turns into the end of the
        // text.
        const std::size_t end = std::min(contract_text.find('\n', at), contract_text.size());
        const std::string_view line = contract_text.substr(at, end - at);
        at = end + 1;
        // A "### " line does not match here, because its third character is '#' and not a space.
        if (line.starts_with("## ")) {
            in_promises = line == "## Promises";
        } else if (in_promises && line.starts_with("### ")) {
            promises.emplace_back(line.substr(4));
        }
    }
    return promises;
}

} // namespace hook_chain::report
