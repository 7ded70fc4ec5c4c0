/*
 * Tests the HTML page from both ends: runs built in memory go through arrange_columns and
 * render_page, and the resulting text is searched for what a reader should find. The helpers
 * a_case and a_run build small records, while cell_verdicts and occurrences take the page apart
 * again. The tests cover how runs share columns, what cells, links and totals show, that hostile
 * text stays text, the empty grid, and reading promise names from a contract.
 */
#include "page.hpp"
#include "support/text.hpp"

#include <gtest/gtest.h>
#include <regex>

namespace hook_chain::report {
namespace {

// Any verdict but passed and not run also gets a message that starts with the promise, such as
// "first-promise: broken". Fields not set here keep their defaults, so the iteration is 1.
case_record a_case(std::string suite, std::string name, std::string promise, std::string verdict) {
    case_record k;
    k.suite = std::move(suite);
    k.name = std::move(name);
    k.promise = std::move(promise);
    k.verdict = std::move(verdict);
    if (k.verdict != "passed" && k.verdict != "not run") {
        k.message = k.promise + ": broken";
    }
    return k;
}

run_record a_run(std::string suite, std::string tool, std::vector<case_record> cases) {
    run_record r;
    r.suite = std::move(suite);
    r.suite_version = "0.1.0";
    r.tool = std::move(tool);
    r.seed = "7";
    r.started = "2026-12-16T04:00:00Z";
    r.cases = std::move(cases);
    return r;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// The verdict of every cell, row by row: "suite.case" -> verdicts left to right.
std::map<std::string, std::vector<std::string>> cell_verdicts(const std::string& page) {
    std::map<std::string, std::vector<std::string>> out;
    // The lazy group stops at the first </tr>, so a match cannot run on into the next row; [\s\S]
    // is used because a dot does not match line breaks.
    const std::regex row(R"re(<tr class="case" data-case="([^"]*)"[^>]*>([\s\S]*?)</tr>)re");
    const std::regex cell(R"re(data-verdict="([^"]*)")re");
    for (std::sregex_iterator r(page.begin(), page.end(), row), end; r != end; ++r) {
        // The inner iterator points into this string, so it has to be a named copy that lives as
        // long as the loop.
        const std::string cells = (*r)[2];
        auto& verdicts = out[(*r)[1]];
        for (std::sregex_iterator c(cells.begin(), cells.end(), cell); c != end; ++c) {
            verdicts.push_back((*c)[1]);
        }
    }
    return out;
}

// Unnamed runs are labelled by their tool. The first two share a column because their suites
// differ; the third repeats hook_chain, so it opens a second column with the same label. The two
// named "theirs" join despite different tools, which makes 2 + 1 + 2 runs in three columns.
TEST(report_columns, runs_share_a_column_by_name_or_tool_unless_a_suite_repeats) {
    const auto seven = [](std::string tool) { return a_run("hook_chain", std::move(tool), {}); };
    const auto contract = [](std::string tool) {
        return a_run("hook_chain_contract", std::move(tool), {});
    };
    const std::vector<column> columns = arrange_columns({
        {"", seven("/a/vesk")},
        {"", contract("/a/vesk")},
        {"", seven("/a/vesk")}, // the same tool again: a run of its own
        {"theirs", seven("/b/vesk")},
        {"theirs", contract("/c/vesk")}, // named alike: one column whatever the tools
    });
    // ASSERT rather than EXPECT, because the lines below index into the vector.
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[0].label, "/a/vesk");
    EXPECT_EQ(columns[0].runs.size(), 2u);
    EXPECT_EQ(columns[1].label, "/a/vesk");
    EXPECT_EQ(columns[1].runs.size(), 1u);
    EXPECT_EQ(columns[2].label, "theirs");
    EXPECT_EQ(columns[2].runs.size(), 2u);
}

TEST(report_page, cells_show_the_verdicts_and_failures_open_from_them) {
    // b_case is put in before a_case on purpose: the order of rows checked below can then come
    // only from the order of promises, not from the order of the input.
    run_record ours = a_run("hook_chain", "/ours/vesk",
                            {a_case("hook_chain", "b_case", "second-promise", "passed"),
                             a_case("hook_chain", "a_case", "first-promise", "failed")});
    // Two iterations of one case: the cell shows the worse.
    ours.cases.push_back(a_case("hook_chain", "c_case", "third-promise", "passed"));
    // "error" stands before "passed" in the list of verdicts, so it is the worse of the two and
    // must win the cell.
    ours.cases.push_back(a_case("hook_chain", "c_case", "third-promise", "error"));
    ours.cases.back().iteration = 2;
    const run_record theirs_contract =
        a_run("hook_chain_contract", "/theirs/vesk",
              {a_case("hook_chain_contract", "d_case", "first-promise", "xfail"),
               a_case("hook_chain_contract", "e_case", "", "xpass")});
    const run_record theirs = a_run("hook_chain", "/theirs/vesk",
                                    {a_case("hook_chain", "a_case", "first-promise", "passed"),
                                     a_case("hook_chain", "b_case", "second-promise", "passed")});
    page_settings settings;
    settings.promise_order = {"first-promise", "second-promise", "third-promise"};
    settings.contract_url = "file:///src/CONTRACT.md";
    settings.nonce = "n0nce";
    // Both runs named "theirs" land in one column, since one is of hook_chain and the other of
    // hook_chain_contract. That leaves two columns, and so two verdicts in each row below.
    const std::string page = render_page(
        arrange_columns({{"ours", ours}, {"theirs", theirs}, {"theirs", theirs_contract}}),
        settings);

    const auto cells = cell_verdicts(page);
    // "not run" fills the gaps: theirs has no c_case, and ours has no run of the contract suite at
    // all.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"hook_chain.a_case", {"failed", "passed"}},
        {"hook_chain.b_case", {"passed", "passed"}},
        {"hook_chain.c_case", {"error", "not run"}},
        {"hook_chain_contract.d_case", {"not run", "xfail"}},
        {"hook_chain_contract.e_case", {"not run", "xpass"}},
    };
    EXPECT_EQ(cells, expected);
    // Rows grouped by suite, each group in the contract's order of promises.
    const auto a = page.find("data-case=\"hook_chain.a_case\"");
    const auto b = page.find("data-case=\"hook_chain.b_case\"");
    const auto c = page.find("data-case=\"hook_chain.c_case\"");
    const auto d = page.find("data-case=\"hook_chain_contract.d_case\"");
    EXPECT_TRUE(a < b && b < c && c < d);
    EXPECT_NE(page.find("<a href=\"file:///src/CONTRACT.md#first-promise\">"), std::string::npos);
    // Only a_case has two verdicts; a column that did not run a case disagrees with none.
    EXPECT_NE(page.find("data-case=\"hook_chain.a_case\" data-differs=\"yes\""), std::string::npos);
    // c_case has an error on one side and no run on the other, which does not count as a
    // difference.
    EXPECT_NE(page.find("data-case=\"hook_chain.c_case\" data-differs=\"no\""), std::string::npos);

    // Each failed, error, xfail and xpass cell links to a failure that exists; passed and not-run
    // cells link to none.
    const std::regex link(
        R"re(<td class="c cell [^"]*" data-verdict="([^"]*)"><a href="#([^"]+)">)re");
    // Counted because the loop would pass without checking a thing if the pattern matched nothing.
    std::size_t links = 0;
    for (std::sregex_iterator l(page.begin(), page.end(), link), end; l != end; ++l, ++links) {
        const std::string verdict = (*l)[1];
        EXPECT_TRUE(verdict != "passed" && verdict != "not run") << verdict;
        EXPECT_NE(page.find("<section class=\"failure\" id=\"" + (*l)[2].str() +
                            "\" data-verdict=\"" + verdict + "\">"),
                  std::string::npos)
            << (*l)[2];
    }
    // a_case failed, c_case error, d_case xfail and e_case xpass. The passed iteration of c_case
    // adds none.
    EXPECT_EQ(links, 4u);
    EXPECT_EQ(occurrences(page, "<section class=\"failure\""), 4u);
    // The error's failure shows the failing iteration only.
    EXPECT_NE(page.find("<h4>run 2: ! ERROR</h4>"), std::string::npos);
    EXPECT_EQ(page.find("<h4>run 1:"), std::string::npos);

    // These are the totals of ours: b_case passed, a_case failed, c_case error, and the two
    // contract cases not run. They add up to the five rows, so the two iterations of c_case count
    // as one cell.
    EXPECT_NE(page.find("data-passed=\"1\" data-failed=\"1\" data-error=\"1\" data-xfail=\"0\" "
                        "data-xpass=\"0\" data-not-run=\"2\""),
              std::string::npos);
    // The failed and the error cell make the 2 for ours. In theirs both hook_chain cases passed,
    // so just one of the xfail and the xpass counts as failing. The one differing case is a_case.
    EXPECT_NE(page.find("2 columns, 5 cases: 1 differ between columns; ours: 2 failing; "
                        "theirs: 1 failing"),
              std::string::npos);
}

// Every text of a results file a tool can shape, hostile at once.
TEST(report_page, hostile_text_anywhere_stays_text) {
    using namespace std::string_literals;
    // Tries to close the elements and quotes it may sit in, opens a comment and adds control and
    // non-UTF-8 bytes. The s suffix is needed because the text goes on after a NUL.
    const std::string hostile = "<script>document.body.dataset.pwned=1</script>"
                                "<img src=x onerror=alert(1)>\"'></pre></td></table>"
                                "<!-- \x1b[2J\x00\r\xc2\x85\xe2\x80\xae\xff\xfe ]]>"s;
    const std::string& h = hostile;
    case_record k = a_case("hook_chain" + h, "case" + h, "promise" + h, "failed");
    k.message = "message" + h;
    k.location = "location" + h;
    k.expectation = "reason" + h;
    k.notes = {"note" + h};
    k.fixture = {"fixture" + h};
    k.history_commands = "   0  H=$(mktemp -d)" + h + "\n";
    tool_run_record run;
    run.command_line = "printf '" + h + "' | vesk";
    run.result = "exit" + h;
    run.input.bytes = "\n" + h; // a leading line break the <pre> must keep
    run.output.bytes = h;
    run.errors.bytes = h;
    run.left_behind = h;
    k.tool_runs = {run};
    run_record r = a_run(k.suite, "/tool" + h, {k});
    r.suite_version = h;
    r.seed = h;
    r.started = h;
    page_settings settings;
    settings.title = "title" + h;
    settings.contract_url = "CONTRACT.md" + h;
    settings.nonce = "abc";
    const std::string page = render_page(arrange_columns({{"name" + h, r}}), settings);

    // The page's own script and style are the only markup of their kind.
    EXPECT_EQ(occurrences(page, "<script"), 1u);
    EXPECT_EQ(occurrences(page, "</script"), 1u);
    EXPECT_EQ(occurrences(page, "<img"), 0u);
    EXPECT_EQ(occurrences(page, "<!--"), 0u);
    EXPECT_EQ(occurrences(page, "</table>"), 1u);
    // Equal counts mean that each onerror follows an escaped tag, so none sits where it could act
    // as an attribute.
    EXPECT_EQ(occurrences(page, "onerror"), occurrences(page, "&lt;img src=x onerror"));
    // Guards against passing by leaving the texts out: the case and its tool run alone hold 15
    // hostile texts.
    EXPECT_GE(occurrences(page, "&lt;script&gt;document.body.dataset.pwned=1&lt;/script&gt;"), 15u);
    // No control byte but line feed, no invalid UTF-8: nothing for a parser to choke on.
    EXPECT_TRUE(is_valid_utf8(page));
    for (const char c : page) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and
        // fail the comparison.
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);
    }
    EXPECT_NE(page.find("\\x1b[2J\\x00\\x0d\\xc2\\x85\\xe2\\x80\\xae\\xff\\xfe"),
              std::string::npos);
    // An HTML parser drops a line feed directly after <pre>. The page therefore writes one to be
    // dropped, and the second is the input's own.
    EXPECT_NE(page.find("<pre>\n\n&lt;script&gt;"), std::string::npos);
    // Only the page's own script and style may run or apply, and nothing loads.
    EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'nonce-abc'; "
                        "script-src 'nonce-abc'"),
              std::string::npos);
}

// No columns and default settings must still give a complete document, down to its closing tag.
TEST(report_page, an_empty_grid_is_still_a_page) {
    const std::string page = render_page({}, page_settings{});
    EXPECT_NE(page.find("0 columns, 0 cases"), std::string::npos);
    EXPECT_NE(page.find("</html>"), std::string::npos);
}

// Only the ### headings between "## Promises" and the next ## heading count, in their order; the
// same kind of heading before or after that section is left out, and so is plain text within it.
TEST(report_contract_promises, promises_are_the_headings_of_the_promises_section) {
    const std::string contract = "# The contract\n## Commands\n### not-a-promise\n"
                                 "## Promises\nintro\n### first-one\ntext\n### second-one\n"
                                 "## After\n### not-either\n";
    EXPECT_EQ(contract_promises(contract), (std::vector<std::string>{"first-one", "second-one"}));
}

} // namespace
} // namespace hook_chain::report
