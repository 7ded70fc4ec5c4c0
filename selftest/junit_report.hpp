// Reading the suite's JUnit report: the cases it names, how each ended, and the message and
// details of each failure, as an XML parser gives them back. Throws `junit_error` when the file
// cannot be read, is not well-formed, or is not the shape the runner writes.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::selftest {

class junit_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class junit_result { passed, failed, error, skipped };

struct junit_case {
    std::string name;
    junit_result result = junit_result::passed;
    std::string message;    // the failure's, error's or skip's message attribute
    std::string details;    // the failure's, error's or skip's text
    std::string system_err; // the text of its <system-err>
};

struct junit_report {
    std::vector<junit_case> cases; // in the order of the file

    // The names of the cases that ended with `result`, sorted.
    std::vector<std::string> names(junit_result result) const;
    // The case called `name`; nullptr when there is none.
    const junit_case* find(std::string_view name) const;
};

junit_report parse_junit(std::string_view xml);
junit_report read_junit(const std::filesystem::path& file);

} // namespace hook_chain::selftest
