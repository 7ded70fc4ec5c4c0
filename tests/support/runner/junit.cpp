/*
 * Writes the outcomes of a run as JUnit XML, built in memory and returned as one string. The
 * outcomes are gone through twice: first to count them, since the totals stand in attributes ahead
 * of the cases, then to write one testcase each. verdict_of decides in both passes, so the totals
 * and the elements agree.
 */
#include "junit.hpp"

#include "../text.hpp"

#include <sstream>
#include <string>

namespace hook_chain {

std::string junit_text(const std::vector<case_outcome>& outcomes, const junit_run& run) {
    const std::string_view suite_name = run.suite_name;
    const unsigned repeat = run.repeat;
    const auto total = run.total;
    std::size_t failures = 0, errors = 0, skipped = 0, left_on_disk = 0;
    for (const auto& o : outcomes) {
        const verdict v = verdict_of(o);
        // An unexpected pass counts as a failure, as it fails the run; each comparison adds 0 or
        // 1.
        failures += v == verdict::failed || v == verdict::xpass;
        errors += v == verdict::error;
        // An expected failure is counted apart from the failures, as dashboards count skips.
        skipped += v == verdict::not_run || v == verdict::xfail;
        left_on_disk += o.journal.left_on_disk.size();
    }
    // to_string prints six decimals, so 1.5 seconds reads 1.500000.
    auto seconds = [](std::chrono::steady_clock::duration d) {
        return std::to_string(std::chrono::duration<double>(d).count());
    };
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml << "<testsuites name=\"" << suite_name << "\" tests=\"" << outcomes.size()
        << "\" failures=\"" << failures << "\" errors=\"" << errors << "\" time=\""
        << seconds(total) << "\">\n";
    xml << "  <testsuite name=\"" << suite_name << "\" tests=\"" << outcomes.size()
        << "\" failures=\"" << failures << "\" errors=\"" << errors << "\" skipped=\"" << skipped
        << "\" time=\"" << seconds(total) << "\" timestamp=\""
        << xml_escape_attribute(run.timestamp) << "\" hostname=\""
        << xml_escape_attribute(run.hostname) << "\">\n";
    xml << "    <properties>\n"
        << "      <property name=\"tool\" value=\"" << xml_escape_attribute(run.tool) << "\"/>\n"
        << "      <property name=\"version\" value=\"" << xml_escape_attribute(run.version)
        << "\"/>\n"
        << "      <property name=\"sandboxes_left_on_disk\" value=\"" << left_on_disk << "\"/>\n"
        << "    </properties>\n";
    for (const auto& o : outcomes) {
        xml << "    <testcase classname=\"" << suite_name << "\" name=\""
            << xml_escape(display_name(o, repeat)) << "\" time=\"" << seconds(o.elapsed) << "\"";
        // What cleaning up met, also for a case that passed.
        const std::string left = cleanup_lines(o);
        const verdict v = verdict_of(o);
        // Only a pass with nothing to tell closes its element at once; a pass with cleanup lines
        // stays open for system-err.
        if (v == verdict::passed && left.empty()) {
            xml << "/>\n";
            continue;
        }
        xml << ">\n";
        if (v == verdict::xfail) {
            // An xfail verdict must come with a non-null o.expected, which is dereferenced here.
            // Its reason, when there is one, follows the words expected failure after a colon.
            xml << "      <skipped message=\"expected failure"
                << xml_escape_attribute(o.expected->reason.empty() ? "" : ": " + o.expected->reason)
                << "\">" << xml_escape(failure_details(o)) << "</skipped>\n";
        } else if (v == verdict::failed || v == verdict::error || v == verdict::xpass) {
            const char* element = v == verdict::error ? "error" : "failure";
            // The attribute takes the message cut by clip, while the element's body carries
            // failure_details.
            xml << "      <" << element << " message=\""
                << xml_escape_attribute(clip(o.message, message_limit)) << "\">"
                << xml_escape(failure_details(o)) << "</" << element << ">\n";
        } else if (v == verdict::not_run) {
            // A status other than these two is put down to an interruption, the same choice
            // case_value makes for the JSON results.
            const char* why = o.status == case_status::ignored   ? "ignored"
                              : o.status == case_status::not_run ? "not run (--fail-fast)"
                                                                 : "interrupted";
            xml << "      <skipped message=\"" << why << "\"/>\n";
        }
        // Written after the skipped, failure or error element, the order the common JUnit schema
        // asks for.
        if (!left.empty()) {
            xml << "      <system-err>" << xml_escape(left) << "</system-err>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

} // namespace hook_chain
