/*
 * Exercises the JUnit report from both ends: hand-written XML goes into parse_junit, and the text
 * junit_text makes from hand-built outcomes is read back through the same parser. The reading
 * tests come first because the rendering tests rest on them: parse_junit compares the announced
 * counts with the cases it finds, so a report that merely looks right is refused. Where the parsed
 * form would hide the escaping or an attribute, the raw XML is searched instead.
 */
#include "junit_report.hpp"
#include "support/runner/junit.hpp"

#include <gtest/gtest.h>

using namespace hook_chain::selftest;
using hook_chain::case_outcome;
using hook_chain::case_status;
using hook_chain::test_case;

namespace {

// The default count suits samples of two cases. A refusal sample holding only one has to be
// rejected for its own fault before the counts are compared, or the wrong problem would be
// reported.
std::string report_of(const std::string& cases, const std::string& counts = R"(tests="2")") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"hook_chain\">\n"
           "  <testsuite name=\"hook_chain\" " +
           counts + ">\n" + cases + "  </testsuite>\n</testsuites>\n";
}

} // namespace

TEST(junit_report, reads_results_messages_and_details_as_a_parser_gives_them_back) {
    const junit_report report = parse_junit(report_of(
        R"(<testcase name="b" time="0.1"><failure message="one&#10;two&#9;&#13;">one
two&#13;
  at x</failure></testcase>
<testcase name="a"/><testcase name="c"><skipped message="ignored"/></testcase>)",
        R"(tests="3" failures="1" errors="0" skipped="1")"));
    ASSERT_EQ(report.cases.size(), 3u);
    EXPECT_EQ(report.names(junit_result::passed), std::vector<std::string>{"a"});
    EXPECT_EQ(report.names(junit_result::skipped), std::vector<std::string>{"c"});
    const junit_case* failed = report.find("b");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->result, junit_result::failed);
    // An XML parser turns a literal line feed or tab in an attribute into a space, so the sample
    // writes them as character references, which come through as the characters themselves.
    EXPECT_EQ(failed->message, "one\ntwo\t\r");
    // Element text keeps its line feeds, but a literal carriage return would be read as a line
    // feed, hence the reference before the second line break.
    EXPECT_EQ(failed->details, "one\ntwo\r\n  at x");
    EXPECT_EQ(report.find("d"), nullptr);
}

TEST(junit_report, refuses_what_is_not_the_runners_report) {
    // Each sample is paired with a part of the expected message, so being refused for some other
    // reason fails too.
    const struct {
        std::string xml;
        std::string problem;
    } cases[] = {
        {"", "not well-formed XML"},
        {report_of(R"(<testcase name="a"/><testcase name="b">)"), "not well-formed XML"},
        {report_of(R"(<testcase name="a"/><testcase name="b"/>)", R"(tests="3")"),
         R"(<testsuite> says tests="3" but holds 2)"},
        {report_of(R"(<testcase name="a"><failure message="x"/></testcase><testcase name="b"/>)",
                   R"(tests="2" failures="0")"),
         R"(says failures="0" but holds 1)"},
        {report_of(R"(<testcase name="a"/><testcase/>)"), "a <testcase> without a name"},
        {report_of(R"(<testcase name="a"><failure/></testcase><testcase name="b"/>)"),
         "the <failure> of a has no message"},
        {report_of(R"(<testcase name="a"><skipped/><failure message="x"/></testcase>)"),
         "a ends twice"},
        {report_of(R"(<testcase name="a"><stdout/></testcase>)"), "unexpected element <stdout>"},
        {report_of(R"(<testcase name="a"/><failure message="x"/>)"),
         "<failure> inside <testsuite>"},
        {report_of(R"(<testcase name="a"/>stray<testcase name="b"/>)"), "text outside a failure"},
        {"<testsuite/>", "<testsuite> inside nothing"},
        {"<!DOCTYPE t [<!ENTITY e \"x\">]><testsuites/>", "it declares an entity"},
    };
    for (const auto& c : cases) {
        try {
            parse_junit(c.xml);
            // Reached only when nothing was thrown; it records the failure without leaving the
            // loop, so the remaining samples are still tried.
            ADD_FAILURE() << "read as a report: " << c.xml;
        } catch (const junit_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
                << error.what() << "\nexpected: " << c.problem;
        }
    }
}

namespace {

void nothing() {}

// The tests pick these by index, so the order matters. Static storage keeps them alive for the
// outcomes that point at them.
const test_case rendered_cases[] = {
    {"errs", nothing},        {"fails", nothing},   {"ignored", nothing, {.ignored = true}},
    {"interrupted", nothing}, {"not_run", nothing}, {"passes", nothing},
};

// Keeps the address of `test`, not a copy: a temporary passed here would leave the outcome
// dangling.
case_outcome outcome_of(const test_case& test, case_status status, std::string message = "") {
    case_outcome outcome;
    outcome.test = &test;
    outcome.status = status;
    outcome.message = std::move(message);
    return outcome;
}

} // namespace

// The runner's JUnit text, read back with a real parser: every case once, with the result, the
// message and the transcript it ended with, whatever bytes the tool put into them.
TEST(junit_text, renders_each_outcome_so_a_parser_gives_it_back) {
    std::vector<case_outcome> outcomes;
    outcomes.push_back(outcome_of(rendered_cases[0], case_status::error, "no sandbox: ENOSPC"));
    // Each piece is a trap for the writer: quotes and angle brackets need escaping, &amp; must
    // come back as five characters rather than one, ]]> may not stand raw in text, and a raw \r\n
    // would be normalised away by the parser.
    outcomes.push_back(outcome_of(rendered_cases[1], case_status::failed,
                                  "got <x a=\"1\">&amp; ]]>\x01\r\nsecond line"));
    // back() is the outcome pushed last, so its extra fields have to be set before the next
    // push_back.
    outcomes.back().where = "tests/hook_chain.cpp:42";
    hook_chain::tool_run_record run;
    run.command_line = "vesk hook-check";
    run.outcome = "exit 1";
    // The explicit length keeps the final NUL: five bytes of colour sequence, three letters and
    // the NUL make 9, where a plain C string would stop after 8.
    run.out = std::string("\x1b[31mred\0", 9);
    outcomes.back().journal.runs.push_back(run);
    outcomes.back().journal.left_on_disk = {{"/tmp/hook_chain-x", "Permission denied"}};
    outcomes.push_back(outcome_of(rendered_cases[2], case_status::ignored));
    outcomes.push_back(outcome_of(rendered_cases[3], case_status::interrupted));
    outcomes.push_back(outcome_of(rendered_cases[4], case_status::not_run));
    outcomes.push_back(outcome_of(rendered_cases[5], case_status::passed));
    // What cleaning up met is said whatever the verdict, a passing case's too.
    outcomes.back().journal.cleanup_notes = {"tool run 1 left 1 process behind: sleep 60"};

    const std::string xml = hook_chain::junit_text(
        outcomes,
        {"hook_chain", 1, {}, "2026-12-15T16:00:00Z", "ci-7", "/opt/a \"b\"/vesk", "9.1"});
    const junit_report report = parse_junit(xml);
    EXPECT_EQ(report.names(junit_result::passed), std::vector<std::string>{"passes"});
    EXPECT_EQ(report.names(junit_result::failed), std::vector<std::string>{"fails"});
    EXPECT_EQ(report.names(junit_result::error), std::vector<std::string>{"errs"});
    // Three different statuses share the one result skipped; only their messages, checked further
    // down, tell them apart.
    EXPECT_EQ(report.names(junit_result::skipped),
              (std::vector<std::string>{"ignored", "interrupted", "not_run"}));
    // Six outcomes: one failure, one error and three skipped leave the single pass, which has no
    // count of its own here.
    EXPECT_NE(xml.find(R"(tests="6" failures="1" errors="1" skipped="3")"), std::string::npos)
        << xml;
    // Searched in the raw text, so the quotes in the tool's path appear in their escaped form.
    for (const char* about : {R"(timestamp="2026-12-15T16:00:00Z" hostname="ci-7">)",
                              R"(<property name="tool" value="/opt/a &quot;b&quot;/vesk"/>)",
                              R"(<property name="version" value="9.1"/>)",
                              R"(<property name="sandboxes_left_on_disk" value="1"/>)"}) {
        EXPECT_NE(xml.find(about), std::string::npos) << about << "\n" << xml;
    }
    EXPECT_EQ(report.find("passes")->system_err, "  tool run 1 left 1 process behind: sleep 60\n");
    // The single left_on_disk entry shows up twice: as the count of 1 in the property above and as
    // this line, path first and then the reason.
    EXPECT_EQ(report.find("fails")->system_err,
              "  sandbox left on disk: /tmp/hook_chain-x: Permission denied\n");

    const junit_case* failed = report.find("fails");
    ASSERT_NE(failed, nullptr);
    // What XML cannot carry (a C0 control) reads back as U+FFFD; the rest comes back whole.
    EXPECT_EQ(failed->message, "got <x a=\"1\">&amp; ]]>\xEF\xBF\xBD\r\nsecond line");
    // The details repeat the whole message before the place, so a reader of either one has the
    // full text.
    EXPECT_TRUE(failed->details.starts_with(failed->message + "\n  at tests/hook_chain.cpp:42\n"))
        << failed->details;
    EXPECT_NE(failed->details.find("    $ vesk hook-check\n"), std::string::npos);
    // The escape byte and the NUL each become one U+FFFD, while the printable rest of the colour
    // sequence stays.
    EXPECT_NE(failed->details.find("\xEF\xBF\xBD[31mred\xEF\xBF\xBD"), std::string::npos)
        << failed->details;
    EXPECT_EQ(report.find("errs")->message, "no sandbox: ENOSPC");
    // These three outcomes were built with an empty message, so the text read back comes from
    // their status.
    EXPECT_EQ(report.find("ignored")->message, "ignored");
    EXPECT_EQ(report.find("interrupted")->message, "interrupted");
    EXPECT_EQ(report.find("not_run")->message, "not run (--fail-fast)");
}

TEST(junit_text, names_each_run_of_a_repeated_case) {
    std::vector<case_outcome> outcomes;
    // Iterations count from 0 but are shown from 1, so 0 and 1 read back as #1 and #2. Both
    // outcomes share one test case, and without the suffix their names would be the same.
    for (unsigned i = 0; i < 2; ++i) {
        outcomes.push_back(outcome_of(rendered_cases[5], case_status::passed));
        outcomes.back().iteration = i;
    }
    const junit_report report =
        parse_junit(hook_chain::junit_text(outcomes, {"x", 2, {}, "", "", "", ""}));
    EXPECT_EQ(report.names(junit_result::passed),
              (std::vector<std::string>{"passes #1", "passes #2"}));
}
