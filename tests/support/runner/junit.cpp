#include "junit.hpp"

#include "../text.hpp"

#include <sstream>
#include <string>

namespace hook_chain {

std::string junit_text(const std::vector<case_outcome>& outcomes, const junit_run& run) {
    const std::string_view suite_name = run.suite_name;
    const unsigned repeat = run.repeat;
    const auto total = run.total;
    std::size_t failures = 0, errors = 0, skipped = 0;
    for (const auto& o : outcomes) {
        failures += o.status == case_status::failed;
        errors += o.status == case_status::error;
        skipped += o.status == case_status::ignored || o.status == case_status::interrupted;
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
        << "\" time=\"" << seconds(total) << "\">\n";
    for (const auto& o : outcomes) {
        xml << "    <testcase classname=\"" << suite_name << "\" name=\""
            << xml_escape(display_name(o, repeat)) << "\" time=\"" << seconds(o.elapsed) << "\"";
        if (o.status == case_status::passed) {
            xml << "/>\n";
            continue;
        }
        xml << ">\n";
        if (o.status == case_status::failed || o.status == case_status::error) {
            const char* element = o.status == case_status::failed ? "failure" : "error";
            xml << "      <" << element << " message=\""
                << xml_escape_attribute(clip(o.message, message_limit)) << "\">"
                << xml_escape(failure_details(o)) << "</" << element << ">\n";
        } else {
            xml << "      <skipped message=\""
                << (o.status == case_status::ignored ? "ignored" : "interrupted") << "\"/>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

} // namespace hook_chain
