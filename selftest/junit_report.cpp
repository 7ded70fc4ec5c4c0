/*
 * Turns JUnit XML into a list of test cases in one pass over expat's events, and refuses input
 * whose nesting or stated totals don't add up. `read_junit` loads a file and hands its text to
 * `parse_junit`, which points expat's callbacks at a `reader` on its stack. Start events push onto
 * a stack of open elements and add or mark cases, text events fill in the latest case, and end
 * events check the counts and pop. The first problem stops the parse and becomes a `junit_error`;
 * otherwise the finished report is moved out to the caller.
 */
#include "junit_report.hpp"

#include <algorithm>
#include <charconv>
#include <expat.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

namespace hook_chain::selftest {
namespace {

using attributes = std::map<std::string, std::string>;

// The elements the runner writes, each under the one parent it may have.
const std::map<std::string_view, std::string_view> parent_of = {
    {"testsuites", ""},         {"testsuite", "testsuites"}, {"testcase", "testsuite"},
    {"failure", "testcase"},    {"error", "testcase"},       {"skipped", "testcase"},
    {"system-out", "testcase"}, {"system-err", "testcase"},  {"properties", "testsuite"},
    {"property", "properties"},
};

// Used twice: for the open suite and for the sum of the suites closed so far. `tests` includes the
// cases that the other three count, so 5 tests with 1 failure and 1 skip leave 3 passed.
struct counts {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
};

// Builds the report from expat's callbacks. Expat is C: a callback records the first problem
// and stops the parser instead of throwing through it.
class reader {
public:
    explicit reader(XML_Parser parser) : parser_(parser) {}

    // Expat may still call back after a stop (the end of an empty element stopped at its
    // start); each callback returns at once then.
    void start(std::string_view name, const XML_Char** raw) {
        if (!problem_.empty()) {
            return;
        }
        attributes attrs;
        // Expat passes names and values alternately and ends the array with a null name, hence the
        // step of two.
        for (; raw[0] != nullptr; raw += 2) {
            attrs[raw[0]] = raw[1];
        }
        if (name == "testsuites") {
            root_attributes_ = attrs;
        }
        const auto parent = parent_of.find(name);
        const std::string_view here = stack_.empty() ? "" : std::string_view(stack_.back());
        if (parent == parent_of.end()) {
            return stop("unexpected element <" + std::string(name) + ">");
        }
        // The root's parent is the empty string, which is also what `here` is while nothing is
        // open. So a document that starts with <testsuite> is refused as being inside nothing.
        if (parent->second != here) {
            return stop("<" + std::string(name) + "> inside " +
                        (here.empty() ? std::string("nothing") : "<" + std::string(here) + ">"));
        }
        // Stores a copy, since expat's name lasts only for the callback. `here` must not be used
        // after this: growing the vector can move the string it views.
        stack_.emplace_back(name);

        if (name == "testsuite") {
            suite_attributes_ = attrs;
            suite_ = {};
        } else if (name == "testcase") {
            const auto case_name = attrs.find("name");
            if (case_name == attrs.end() || case_name->second.empty()) {
                return stop("a <testcase> without a name");
            }
            // A case counts as passed until a <failure>, <error> or <skipped> inside it says
            // otherwise.
            report_.cases.push_back({case_name->second, junit_result::passed, {}, {}, {}});
            ++suite_.tests;
            ended_ = false;
        } else if (name == "failure" || name == "error" || name == "skipped") {
            // One outcome per case: a second one, even of another kind, would overwrite the result
            // and count the case twice.
            if (ended_) {
                return stop(report_.cases.back().name + " ends twice");
            }
            ended_ = true;
            auto& test = report_.cases.back();
            const auto message = attrs.find("message");
            // Only a skip may come without a message; its `message` then stays empty.
            if (message == attrs.end() && name != "skipped") {
                return stop("the <" + std::string(name) + "> of " + test.name + " has no message");
            }
            if (message != attrs.end()) {
                test.message = message->second;
            }
            if (name == "failure") {
                test.result = junit_result::failed;
                ++suite_.failures;
            } else if (name == "error") {
                test.result = junit_result::error;
                ++suite_.errors;
            } else {
                test.result = junit_result::skipped;
                ++suite_.skipped;
            }
        }
    }

    void end() {
        if (!problem_.empty()) {
            return;
        }
        // The stack can't be empty here: expat pairs each end with its start, and a start that was
        // refused left a problem behind. Suites are added to the total as they close, so the
        // root's check sees them all.
        if (stack_.back() == "testsuite") {
            compare(suite_attributes_, suite_, "testsuite");
            total_.tests += suite_.tests;
            total_.failures += suite_.failures;
            total_.errors += suite_.errors;
            total_.skipped += suite_.skipped;
        } else if (stack_.back() == "testsuites") {
            compare(root_attributes_, total_, "testsuites");
        }
        stack_.pop_back();
    }

    void text(std::string_view data) {
        if (!problem_.empty()) {
            return;
        }
        const std::string_view here = stack_.empty() ? "" : std::string_view(stack_.back());
        if (here == "failure" || here == "error" || here == "skipped") {
            // Appends, because expat may deliver one stretch of text in several pieces.
            report_.cases.back().details += data;
        } else if (here == "system-err") {
            // Whitespace between elements is let through below as mere indentation, and the text
            // of <system-out> is dropped.
            report_.cases.back().system_err += data;
        } else if (here != "system-out" && here != "system-err" &&
                   data.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            stop("text outside a failure: " + std::string(data.substr(0, 40)));
        }
    }

    const std::string& problem() const { return problem_; }
    junit_report take() { return std::move(report_); }

    // Keeps the first problem, as later ones may only follow from it. XML_FALSE makes the stop
    // final, so XML_Parse returns an error.
    void stop(std::string problem) {
        if (problem_.empty()) {
            problem_ = std::move(problem);
        }
        XML_StopParser(parser_, XML_FALSE);
    }

private:
    // The totals an element states must be the cases it holds.
    void compare(const attributes& attrs, const counts& found, const std::string& element) {
        const std::pair<const char*, std::size_t> stated[] = {{"tests", found.tests},
                                                              {"failures", found.failures},
                                                              {"errors", found.errors},
                                                              {"skipped", found.skipped}};
        for (const auto& [attribute, count] : stated) {
            const auto value = attrs.find(attribute);
            // A total that isn't stated isn't checked.
            if (value == attrs.end()) {
                continue;
            }
            std::size_t number = 0;
            const auto& text = value->second;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), number);
            // The whole value must be a plain number: "3x", "-1" and an empty value are refused.
            // With tests="3" and two cases read, the message ends in: says tests="3" but holds 2.
            if (error != std::errc{} || end != text.data() + text.size() || number != count) {
                return stop("<" + element + "> says " + attribute + "=\"" + text + "\" but holds " +
                            std::to_string(count));
            }
        }
    }

    XML_Parser parser_;
    std::vector<std::string> stack_;
    // Kept from the start tag until the end tag, when the counts to compare them with are
    // complete.
    attributes root_attributes_, suite_attributes_;
    counts suite_, total_;
    // Whether the latest case already has its outcome element; reset by each <testcase>.
    bool ended_ = false;
    junit_report report_;
    // Empty means no problem so far; the callbacks also use it to tell that the parse was stopped.
    std::string problem_;
};

} // namespace

std::vector<std::string> junit_report::names(junit_result result) const {
    std::vector<std::string> found;
    for (const auto& test : cases) {
        if (test.result == result) {
            found.push_back(test.name);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

const junit_case* junit_report::find(std::string_view name) const {
    const auto at = std::find_if(cases.begin(), cases.end(),
                                 [&](const junit_case& test) { return test.name == name; });
    // Points into `cases`, so it holds only while the report lives and its vector is unchanged.
    // With duplicate names the first in the file wins.
    return at == cases.end() ? nullptr : &*at;
}

junit_report parse_junit(std::string_view xml) {
    // Frees the parser on the throwing paths too. The encoding given here overrides the one the
    // document declares.
    const std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!parser) {
        throw std::bad_alloc();
    }
    reader state(parser.get());
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attrs) {
            static_cast<reader*>(data)->start(name, attrs);
        },
        [](void* data, const XML_Char*) { static_cast<reader*>(data)->end(); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        static_cast<reader*>(data)->text(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // Documents of the runner's shape declare no entities; refuse any that do.
    XML_SetEntityDeclHandler(parser.get(), [](void* data, const XML_Char*, int, const XML_Char*,
                                              int, const XML_Char*, const XML_Char*,
                                              const XML_Char*, const XML_Char*) {
        static_cast<reader*>(data)->stop("it declares an entity");
    });

    const auto status = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // Must come before the status check: a stop also makes XML_Parse fail, and expat's own message
    // would say only that parsing was aborted.
    if (!state.problem().empty()) {
        throw junit_error("not the runner's JUnit report: " + state.problem());
    }
    if (status != XML_STATUS_OK) {
        throw junit_error("not well-formed XML: line " +
                          std::to_string(XML_GetCurrentLineNumber(parser.get())) + ": " +
                          XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    return state.take();
}

junit_report read_junit(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw junit_error("cannot read " + file.string());
    }
    const std::string xml((std::istreambuf_iterator<char>(in)), {});
    try {
        return parse_junit(xml);
    } catch (const junit_error& error) {
        // Adds the file's name, which `parse_junit` doesn't know.
        throw junit_error(file.string() + ": " + error.what());
    }
}

} // namespace hook_chain::selftest
