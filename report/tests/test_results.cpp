/*
 * Tests reading results documents through parse_run and read_run. failed_run builds one valid
 * document, and the tests change single members of it and dump it to text, so the parser sees what
 * a file would hold. One test compares the records field by field, one checks that each kind of
 * broken document is refused with its source and reason, and one asks for a file that does not
 * exist.
 */
#include "results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace hook_chain::report {
namespace {

using json = nlohmann::json;

// Has no base64 member, so the reader takes the bytes from "text". It does not look at
// line_break_at_end, which shows that extra members do no harm.
json stream(const std::string& text) {
    return {{"text", text}, {"size", text.size()}, {"cut", 0}, {"line_break_at_end", false}};
}

// A run of one failed case with one tool run, as --json writes it.
json failed_run() {
    // left_behind is null here, which the reader takes as empty; were the member missing, it would
    // refuse the document.
    json tool_run = {{"command_line", "printf '{}' | vesk hook-check"},
                     {"argv", {"vesk", "hook-check"}},
                     {"environment", json::array()},
                     {"unset", json::array()},
                     {"stdin", stream("{}")},
                     {"ended", "exited"},
                     {"exit_code", 1},
                     {"signal", nullptr},
                     {"result", "exit 1"},
                     {"duration_seconds", 0.01},
                     {"stdout", stream("<b>out</b>")},
                     {"stderr", stream("")},
                     {"left_behind", nullptr}};
    // A brace list of name and value pairs becomes an object and other lists become arrays, so
    // {tool_run} is an array of one. There is no history_commands, and the expectation is null;
    // the reader accepts both.
    json a_case = {{"name", "hook_check_drains_pending_message"},
                   {"suite", "hook_chain"},
                   {"run", 1},
                   {"promise", "check-hands-over-waiting-messages"},
                   {"contract_anchor", "CONTRACT.md#check-hands-over-waiting-messages"},
                   {"verdict", "failed"},
                   {"not_run_because", nullptr},
                   {"duration_seconds", 0.2},
                   {"message", "check-hands-over-waiting-messages: nothing printed"},
                   {"expectation", nullptr},
                   {"location", "hook_chain.cpp:80"},
                   {"fixture", {"spool.db with 1 pending row"}},
                   {"notes", json::array()},
                   {"tool_runs", {tool_run}}};
    return {{"format", "hook_chain-results"},
            {"format_version", 1},
            {"suite", {{"name", "hook_chain"}, {"version", "0.1.0"}}},
            {"tool", "/opt/vesk"},
            {"seed", "42"},
            {"host", "box"},
            {"started", "2026-12-16T04:00:00Z"},
            {"duration_seconds", 0.5},
            {"status", "failed"},
            {"cases", {a_case}}};
}

TEST(report_results, a_run_reads_member_by_member) {
    json document = failed_run();
    // Bytes that are not UTF-8 travel as base64; the page shows them exactly.
    document["cases"][0]["tool_runs"][0]["stderr"] = {{"text", "a\xef\xbf\xbd"},
                                                      {"base64", "Yf8="},
                                                      {"size", 2},
                                                      {"cut", 0},
                                                      {"line_break_at_end", false}};
    // Added here because failed_run leaves it out, so that the optional member is read at least
    // once.
    document["cases"][0]["history_commands"] = "   0  H=$(mktemp -d)\n";
    const run_record run = parse_run(document.dump(), "a.json");
    EXPECT_EQ(run.suite, "hook_chain");
    EXPECT_EQ(run.suite_version, "0.1.0");
    EXPECT_EQ(run.tool, "/opt/vesk");
    EXPECT_EQ(run.seed, "42");
    EXPECT_EQ(run.started, "2026-12-16T04:00:00Z");
    // Stops the test if the count is wrong, before cases[0] is touched.
    ASSERT_EQ(run.cases.size(), 1u);
    const case_record& k = run.cases[0];
    EXPECT_EQ(k.verdict, "failed");
    EXPECT_EQ(k.promise, "check-hands-over-waiting-messages");
    EXPECT_EQ(k.message, "check-hands-over-waiting-messages: nothing printed");
    EXPECT_EQ(k.history_commands, "   0  H=$(mktemp -d)\n");
    ASSERT_EQ(k.tool_runs.size(), 1u);
    EXPECT_EQ(k.tool_runs[0].result, "exit 1");
    EXPECT_EQ(k.tool_runs[0].output.bytes, "<b>out</b>");
    // The result has two bytes, whereas "text" holds the letter and a three-byte replacement
    // character, so this passes only if the base64 was used.
    EXPECT_EQ(k.tool_runs[0].errors.bytes, "a\xff");
}

TEST(report_results, a_document_it_cannot_read_is_named_with_the_reason) {
    // expected_in_message is only a part of the message, so the wording around it may change.
    struct bad_case {
        const char* what;
        std::string text;
        std::string expected_in_message;
    };
    // Each document differs from the valid one in one member, so that member alone can be why it
    // is refused.
    json wrong_format = failed_run();
    wrong_format["format"] = "junit";
    json newer = failed_run();
    newer["format_version"] = 2;
    json bad_verdict = failed_run();
    bad_verdict["cases"][0]["verdict"] = "maybe";
    json missing_member = failed_run();
    missing_member["cases"][0]["tool_runs"][0].erase("stdout");
    json bad_base64 = failed_run();
    // The valid "text" stays beside it, so the reader must not fall back to it when the base64 is
    // bad.
    bad_base64["cases"][0]["tool_runs"][0]["stdout"]["base64"] = "!!";
    const bad_case cases[] = {
        {"not JSON", "{\"format\":", "x.json: not JSON"},
        {"not an object", "[1,2]", "the document should be an object"},
        {"another format", wrong_format.dump(), "not a hook_chain results file"},
        {"a newer version", newer.dump(), "format_version 2, this program reads version 1"},
        {"an unknown verdict", bad_verdict.dump(), "cases[0].verdict is \"maybe\""},
        {"a missing member", missing_member.dump(),
         "cases[0].tool_runs[0] has no member \"stdout\""},
        {"bad base64", bad_base64.dump(), "cases[0].tool_runs[0].stdout.base64 is not base64"},
    };
    for (const auto& c : cases) {
        try {
            (void)parse_run(c.text, "x.json");
            // Reached only if parse_run returned; the loop then goes on to the next row.
            ADD_FAILURE() << c.what << ": read without complaint";
        } catch (const results_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected_in_message), std::string::npos)
                << c.what << ": " << e.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the source name.
            EXPECT_EQ(std::string(e.what()).rfind("x.json", 0), 0u) << c.what << ": " << e.what();
        }
    }
}

TEST(report_results, a_missing_file_is_named) {
    try {
        (void)read_run("/nonexistent/results.json");
        ADD_FAILURE() << "read a missing file";
    } catch (const results_error& e) {
        // "No such file" is how the system's text for the error begins, so the message must carry
        // the reason from errno and not the general "cannot open it".
        const std::string expected = "cannot read /nonexistent/results.json: No such file";
        EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace hook_chain::report
