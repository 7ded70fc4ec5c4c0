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
        failures += o.status == case_status::failed;
        errors += o.status == case_status::error;
        skipped += o.status == case_status::ignored || o.status == case_status::interrupted ||
                   o.status == case_status::not_run;
        left_on_disk += o.journal.left_on_disk.size();
    }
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
        if (o.status == case_status::passed && left.empty()) {
            xml << "/>\n";
            continue;
        }
        xml << ">\n";
        if (o.status == case_status::failed || o.status == case_status::error) {
            const char* element = o.status == case_status::failed ? "failure" : "error";
            xml << "      <" << element << " message=\""
                << xml_escape_attribute(clip(o.message, message_limit)) << "\">"
                << xml_escape(failure_details(o)) << "</" << element << ">\n";
        } else if (o.status != case_status::passed) {
            const char* why = o.status == case_status::ignored   ? "ignored"
                              : o.status == case_status::not_run ? "not run (--fail-fast)"
                                                                 : "interrupted";
            xml << "      <skipped message=\"" << why << "\"/>\n";
        }
        if (!left.empty()) {
            xml << "      <system-err>" << xml_escape(left) << "</system-err>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

} // namespace hook_chain
