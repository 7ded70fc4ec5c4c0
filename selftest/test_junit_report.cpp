#include "junit_report.hpp"

#include <gtest/gtest.h>

using namespace hook_chain::selftest;

namespace {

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
    EXPECT_EQ(failed->message, "one\ntwo\t\r");
    EXPECT_EQ(failed->details, "one\ntwo\r\n  at x");
    EXPECT_EQ(report.find("d"), nullptr);
}

TEST(junit_report, refuses_what_is_not_the_runners_report) {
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
            ADD_FAILURE() << "read as a report: " << c.xml;
        } catch (const junit_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos)
                << error.what() << "\nexpected: " << c.problem;
        }
    }
}
