// Runs a build of the suite against one row of the fault catalogue (faults.tsv) and checks the
// verdict: exactly the cases the row names failed, each with its expected message, the others
// passed, the exit status and the last line agree, and the run left no sandbox and no process
// behind. Which case ended how, and with what message, is read from the run's JUnit report, so
// the printed report may change its layout freely. A row's message is matched against the
// message as an XML parser gives it back: a character XML cannot carry (a control character
// other than tab, line feed and carriage return, or a byte that is not UTF-8) reads as U+FFFD,
// in the report and in the row alike.
//
//   hook_chain_fault_check <table> <row> <suite> [<variant>]
//
// With <variant> the suite runs that program of the variants directory as its tool (--tool),
// with the environment the dispatcher would give it. Exits 0 when the verdict is
// as the row says, 1 when it is not (printing why and the suite's report), 2 on a bad row.
//
// A table may name cases that its rows skip unless they ask for them, in a line
// "@default-skip<TAB>CASE...": cases that cost much and judge nothing most rows break. A row
// runs such a case when its `failing` field names it or its options hold the word +CASE.
#include "junit_report.hpp"
#include "leftovers.hpp"
#include "suite_launch.hpp"
#include "support/process.hpp"
#include "support/runner.hpp"
#include "support/text.hpp"
#include "time_scale.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

using namespace hook_chain;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct fault_row {
    std::string name;
    std::string breaks;
    std::vector<std::string> failing; // empty: every case must pass; {"*"}: every case must fail
    std::vector<std::string> messages;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, std::string>> env = {}; // NAME=value words of options
    std::vector<std::string> opted_in = {};                    // +CASE words of options
};

struct bad_row : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// The row's texts spell a line feed as \n and a backslash as \\.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
            out += text[++i] == 'n' ? '\n' : '\\';
        } else {
            out += text[i];
        }
    }
    return out;
}

// `text` as the JUnit report carries a message: written by the runner's escaping and read back
// by the same parser, so a row and a report always agree on what XML cannot carry.
std::string as_junit_carries(const std::string& text) {
    const std::string xml = "<testsuites><testsuite><testcase name=\"row\"><failure message=\"" +
                            xml_escape_attribute(text) + "\"/></testcase></testsuite></testsuites>";
    return selftest::parse_junit(xml).cases.front().message;
}

struct fault_table {
    std::vector<std::string> default_skips;
    fault_row row;
};

fault_table find_row(const fs::path& table, const std::string& name) {
    std::ifstream in(table);
    if (!in) {
        throw bad_row("cannot read " + table.string());
    }
    std::vector<std::string> default_skips;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fields = split(line, "\t");
        if (line.front() == '@') {
            if (fields.size() != 2 || fields[0] != "@default-skip") {
                throw bad_row(table.string() + ": the only directive is @default-skip<TAB>CASE...");
            }
            const auto cases = words(fields[1]);
            default_skips.insert(default_skips.end(), cases.begin(), cases.end());
            continue;
        }
        if (fields.front() != name) {
            continue;
        }
        if (fields.size() < 4 || fields.size() > 5) {
            throw bad_row(name + ": a row has 4 or 5 tab-separated fields, this one has " +
                          std::to_string(fields.size()));
        }
        fault_row row{name, fields[1], words(fields[2]), {}, {}};
        if (fields.size() == 5) {
            for (auto& word : words(fields[4])) {
                const auto equals = word.find('=');
                if (!word.starts_with("-") && equals != std::string::npos && equals > 0) {
                    row.env.emplace_back(word.substr(0, equals), word.substr(equals + 1));
                } else if (word.starts_with("+")) {
                    row.opted_in.push_back(word.substr(1));
                } else {
                    row.options.push_back(std::move(word));
                }
            }
        }
        if (!fields[3].empty()) {
            for (const auto& message : split(fields[3], " | ")) {
                row.messages.push_back(as_junit_carries(unescape(message)));
            }
        }
        if (row.breaks.empty()) {
            throw bad_row(name + ": say which promise the tool breaks, or \"correct\"");
        }
        // A faulty tool that fails no case breaks a promise this suite cannot see (another
        // suite's table catches it); the row proves that it passes here.
        if (row.breaks == "correct" && !row.failing.empty()) {
            throw bad_row(name + ": a correct tool fails no case");
        }
        const bool all = row.failing == std::vector<std::string>{"*"};
        if (!row.failing.empty() && row.messages.size() != 1 &&
            (all || row.messages.size() != row.failing.size())) {
            throw bad_row(name + ": give one message for all failing cases, or one per case");
        }
        if (row.failing.empty() && !row.messages.empty()) {
            throw bad_row(name + ": a correct tool has no failure message");
        }
        for (const auto& opted : row.opted_in) {
            if (std::find(default_skips.begin(), default_skips.end(), opted) ==
                default_skips.end()) {
                throw bad_row(name + ": +" + opted + " asks for a case the table runs anyway");
            }
        }
        return {default_skips, row};
    }
    throw bad_row("no row " + name + " in " + table.string());
}

// `pattern` occurs in `text`, where "..." in the pattern stands for any text.
bool matches(std::string_view text, const std::string& pattern) {
    std::size_t from = 0;
    for (const auto& piece : split(pattern, "...")) {
        const auto at = text.find(piece, from);
        if (at == std::string_view::npos) {
            return false;
        }
        from = at + piece.size();
    }
    return true;
}

class fault_verdict {
public:
    void expect(bool condition, const std::string& what) {
        if (!condition) {
            problems_.push_back(what);
        }
    }
    bool ok() const { return problems_.empty(); }
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// The first line of what a failure message quotes as a run's standard error (the suite's
// messages say ", stderr: " and the text), without the "expected N, got M" of an equality
// check that follows it; empty when the message quotes none.
std::string quoted_stderr(const std::string& message) {
    const std::string said = "stderr: ";
    const auto at = message.find(said);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + said.size();
    std::string first_line = message.substr(from, message.find('\n', from) - from);
    if (const auto tail = first_line.find(": expected "); tail != std::string::npos) {
        first_line.erase(tail);
    }
    return first_line;
}

// The options the suite runs with: the row's own, --skip for each case the table skips by
// default and the row neither names as failing nor asks for, and, on a machine whose hang guards
// are scaled, the suite's default limits scaled alike unless the row sets them itself.
std::vector<std::string> suite_options(const fault_table& table) {
    const fault_row& row = table.row;
    std::vector<std::string> options = row.options;
    for (const auto& skipped : table.default_skips) {
        const bool named =
            std::find(row.failing.begin(), row.failing.end(), skipped) != row.failing.end() ||
            std::find(row.opted_in.begin(), row.opted_in.end(), skipped) != row.opted_in.end();
        if (!named) {
            options.insert(options.end(), {"--skip", skipped});
        }
    }
    return selftest::with_scaled_limits(std::move(options));
}

int check_row(const fault_table& table, const fs::path& suite, const std::string& variant) {
    const fault_row& row = table.row;
    const selftest::private_tmp scratch("hook_chain_fault");
    const fs::path& tmp = scratch.path();
    const std::string tag_name = "HOOK_CHAIN_FAULT_TAG";
    const std::string tag = selftest::suite_tag(tmp, tag_name);

    auto command = [&](std::vector<std::string> args) {
        // The variant is the tool itself rather than a program the dispatcher starts: one
        // program start fewer on each of a row's hundreds of tool runs.
        if (!variant.empty()) {
            args.insert(args.begin(), {"--tool", (fs::path(VARIANTS_DIR) / variant).string()});
        }
        child_command c = selftest::suite_command(suite, std::move(args), tmp, tag_name);
        if (!variant.empty()) {
            c.set_env("VESK_REAL", VESK_REAL)
                .set_env("HOOK_CHAIN_CHILD", CHILD_PATH)
                .set_env("HOOK_CHAIN_VARIANT_HELPER", VARIANT_HELPER);
        }
        for (const auto& [name, value] : row.env) {
            c.set_env(name, value);
        }
        return c;
    };
    const fs::path junit_file = tmp / "report.xml";
    std::vector<std::string> options = suite_options(table);
    // Listed with the same options, so that a row may --skip a case it does not judge.
    std::vector<std::string> list_options = options;
    list_options.emplace_back("--list");
    options.insert(options.end(), {"--junit", junit_file.string()});
    // Hang guards only: the suite bounds every tool run and case itself, and a row's verdict
    // never depends on how long it took.
    const auto run_guard = selftest::scaled(540s);
    const completion listing = run_process(command(list_options), "", selftest::scaled(60s));
    const completion run = run_process(command(options), "", run_guard);

    fault_verdict verdict;
    verdict.expect(listing.exit_code == 0 && !listing.out.empty(), "--list did not list cases");
    const auto all_cases = words(listing.out);
    std::set<std::string> expected_failures(row.failing.begin(), row.failing.end());
    if (row.failing == std::vector<std::string>{"*"}) {
        expected_failures = {all_cases.begin(), all_cases.end()};
    }

    verdict.expect(!run.timed_out, "the suite did not finish within " + duration_text(run_guard) +
                                       " (a hang guard; HOOK_CHAIN_TIME_SCALE raises it)");
    selftest::junit_report report;
    try {
        report = selftest::read_junit(junit_file);
    } catch (const selftest::junit_error& error) {
        verdict.expect(false, error.what());
    }
    std::set<std::string> failed;
    for (const auto& name : all_cases) {
        const auto count = std::count_if(report.cases.begin(), report.cases.end(),
                                         [&](const auto& test) { return test.name == name; });
        verdict.expect(count == 1, name + " is reported " + std::to_string(count) + " times");
    }
    for (const auto& test : report.cases) {
        verdict.expect(std::find(all_cases.begin(), all_cases.end(), test.name) != all_cases.end(),
                       "the report names a case the suite does not list: " + test.name);
        verdict.expect(test.result != selftest::junit_result::error &&
                           test.result != selftest::junit_result::skipped,
                       test.name + " neither passed nor failed: " + test.message);
        if (test.result == selftest::junit_result::failed) {
            failed.insert(test.name);
        }
    }
    for (const auto& name : row.failing) {
        verdict.expect(name == "*" ||
                           std::find(all_cases.begin(), all_cases.end(), name) != all_cases.end(),
                       "the row names a case the suite does not have: " + name);
    }
    for (const auto& name : expected_failures) {
        verdict.expect(failed.contains(name), name + " passed but should catch the fault");
    }
    for (const auto& name : failed) {
        verdict.expect(expected_failures.contains(name), name + " failed: a false alarm");
    }

    std::size_t index = 0;
    for (const auto& name :
         row.failing == std::vector<std::string>{"*"} ? all_cases : row.failing) {
        const std::string& expected =
            row.messages.size() == 1 ? row.messages.front() : row.messages.at(index);
        ++index;
        const auto* test = report.find(name);
        if (test == nullptr || test->result != selftest::junit_result::failed) {
            continue;
        }
        const std::string& message = test->message;
        verdict.expect(matches(message, expected),
                       name + " failed with another message; expected \"" + expected + "\"");
        // Standard error a message quotes must show in the transcript as well.
        if (const std::string said = quoted_stderr(message); !said.empty()) {
            verdict.expect(test->details.find("    stderr:\n      | " + said + "\n") !=
                               std::string::npos,
                           name + ": the transcript does not show the stderr its message quotes");
        }
    }

    const int status = expected_failures.empty() ? exit_passed : exit_failed;
    verdict.expect(run.exit_code == status, "the suite exited " + std::to_string(run.exit_code) +
                                                ", expected " + std::to_string(status));
    const std::string last = "result: " + std::to_string(all_cases.size() - failed.size()) +
                             " passed, " + std::to_string(failed.size()) + " failed";
    const std::string last_line = selftest::last_line_of(run.out);
    verdict.expect(last_line == last,
                   "the last line is \"" + last_line + "\", expected \"" + last + "\"");
    verdict.expect(run.err.empty(), "the suite wrote to its standard error: " + run.err);

    for (const auto& sandbox : selftest::sandboxes_left(tmp)) {
        verdict.expect(false, "sandbox left behind: " + sandbox);
    }
    for (const pid_t process : selftest::processes_tagged_after_grace(tag)) {
        verdict.expect(false, "process left running: " + selftest::process_text(process));
    }

    if (verdict.ok()) {
        if (row.breaks == "correct") {
            std::cout << row.name << ": correct tool, every case passed\n";
        } else if (expected_failures.empty()) {
            std::cout << row.name << " (" << row.breaks << "): unseen here, every case passed\n";
        } else {
            std::cout << row.name << " (" << row.breaks << "): caught by "
                      << expected_failures.size() << " of " << all_cases.size() << " cases\n";
        }
        return 0;
    }
    std::cout << row.name << " (" << row.breaks << "): the suite's verdict is wrong\n";
    for (const auto& problem : verdict.problems()) {
        std::cout << "  - " << problem << "\n";
    }
    std::cout << "\nthe suite's report (exit " << run.exit_code << "):\n" << run.out;
    if (!run.err.empty()) {
        std::cout << "\nits standard error:\n" << run.err;
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::cerr << "usage: hook_chain_fault_check <table> <row> <suite> [<variant>]\n";
        return 2;
    }
    try {
        return check_row(find_row(argv[1], argv[2]), argv[3], argc == 5 ? argv[4] : "");
    } catch (const bad_row& error) {
        std::cerr << "hook_chain_fault_check: " << error.what() << "\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "hook_chain_fault_check: " << error.what() << "\n";
        return 1;
    }
}
