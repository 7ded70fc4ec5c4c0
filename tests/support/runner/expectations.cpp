/*
 * Turns the text of an expectations file into checked entries, and the outcomes of a run back into
 * such a text. read_expectations vets the file on disk and hands its contents to
 * parse_expectations, which goes line by line and stops at the first fault, returned as a message
 * in place of the entries. expectations_text goes the other way: it merges the failures of a
 * schedule with the earlier entries and prints them in the form the parser accepts. Lines of
 * another suite pass through both directions without their cases being looked up.
 */
#include "expectations.hpp"

#include "../text.hpp"
#include "options.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace hook_chain {
namespace {

// The suites of this project, whose cases a shared file may name as `<suite>.<case>`.
constexpr std::array<std::string_view, 2> known_suites{"hook_chain", "hook_chain_contract"};

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// Strips spaces and tabs at both ends, and also a carriage return at the back, so a line from a
// file with CRLF endings does not carry it into the name or the reason.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (is_space(text.back()) || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string quoted(std::string_view word) {
    return "\"" + one_line(word) + "\"";
}

// Levenshtein distance in one row: before round i, row[j] is the cost of turning the first i - 1
// bytes of a into the first j bytes of b. For cat and cut the row goes 0 1 2 3, then 1 0 1 2, then
// 2 1 1 2, and ends in 1, one replaced letter.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old value is saved before it is overwritten, since the next column needs it as
            // its diagonal.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// ", did you mean \"x\"?" for the case closest to a mistyped name, when one is close.
std::string suggestion(std::string_view name, std::span<const test_case> cases) {
    const test_case* best = nullptr;
    std::size_t best_distance = 0;
    for (const auto& c : cases) {
        const std::size_t distance = edit_distance(name, c.name);
        if (best == nullptr || distance < best_distance) {
            best = &c;
            best_distance = distance;
        }
    }
    // Up to three edits are close for a name shorter than 16 bytes, and a quarter of the length
    // from there on: a 20-byte name allows 5. With no cases best stays null and nothing is
    // suggested.
    if (best == nullptr || best_distance > std::max<std::size_t>(3, name.size() / 4)) {
        return {};
    }
    return "; did you mean " + quoted(best->name) + "?";
}

// The first word of a line of a run's message, as a reason on one line.
std::string first_line(std::string_view message) {
    return std::string(trimmed(one_line(message.substr(0, message.find('\n')))));
}

} // namespace

// The pointer leads into entries, so it holds only until that vector grows or goes away.
const expectation* expectations::find(std::string_view name) const noexcept {
    const auto at = std::find_if(entries.begin(), entries.end(),
                                 [&](const expectation& e) { return e.name == name; });
    return at == entries.end() ? nullptr : &*at;
}

std::variant<expectations, std::string> parse_expectations(std::string_view text,
                                                           std::string_view file,
                                                           std::string_view suite,
                                                           std::span<const test_case> cases) {
    expectations read;
    std::size_t number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view raw = text.substr(start, end - start);
        // This may step one past the end of the text, which ends the loop; a final newline
        // therefore adds no empty last line.
        start = end + 1;
        ++number;
        const std::string where = std::string(file) + ":" + std::to_string(number) + ": ";
        // Checked before comments are skipped, so a comment that is not UTF-8 is refused too.
        if (!is_valid_utf8(raw)) {
            return where + "the line is not UTF-8 text";
        }
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto gap = std::find_if(line.begin(), line.end(), is_space);
        std::string_view name(line.begin(), gap);
        const std::string_view reason = trimmed(std::string_view(gap, line.end()));
        if (const auto dot = name.find('.'); dot != std::string_view::npos) {
            const std::string_view owner = name.substr(0, dot);
            if (owner != suite) {
                if (std::find(known_suites.begin(), known_suites.end(), owner) ==
                    known_suites.end()) {
                    return where + quoted(name) + " names no suite: write a case of " +
                           std::string(suite) + " as <case> or <suite>.<case>";
                }
                // The other suite's cases are not at hand, so neither an unknown case nor a
                // repeated line is noticed here.
                read.other_suites.emplace_back(line);
                continue;
            }
            name.remove_prefix(dot + 1);
        }
        if (std::none_of(cases.begin(), cases.end(),
                         [&](const test_case& c) { return c.name == name; })) {
            return where + std::string(suite) + " has no case " + quoted(name) +
                   suggestion(name, cases) + " (--list names them)";
        }
        if (const expectation* earlier = read.find(name)) {
            return where + quoted(name) + " is listed already on line " +
                   std::to_string(earlier->line) + "; keep one line per case";
        }
        read.entries.push_back({std::string(name), std::string(reason), number, std::string(file)});
    }
    return read;
}

std::variant<expectations, std::string> read_expectations(const std::string& file,
                                                          std::string_view suite,
                                                          std::span<const test_case> cases) {
    // A list of case names: anything larger, or not a regular file, is not one.
    constexpr std::uintmax_t most = 1 << 20;
    std::error_code error;
    const auto status = std::filesystem::status(file, error);
    if (error) {
        return "cannot read the expectations file " + one_line(file) + ": " + error.message();
    }
    if (!std::filesystem::is_regular_file(status)) {
        return "the expectations file " + one_line(file) + " is not a regular file";
    }
    if (std::filesystem::file_size(file, error) > most || error) {
        return "the expectations file " + one_line(file) + " is over 1 MiB or cannot be sized";
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Asks the file stream, not text: inserting an empty file's buffer sets failbit on text, yet
    // an empty file is a valid list with no entries.
    if (!in) {
        return "cannot read the expectations file " + one_line(file) + ": " + std::strerror(errno);
    }
    return parse_expectations(text.str(), file, suite, cases);
}

std::string expectations_text(const std::vector<case_outcome>& schedule,
                              const expectations& previous, std::string_view suite,
                              std::string_view tool) {
    std::map<std::string, std::string, std::less<>> lines;
    std::set<std::string_view, std::less<>> finished;
    for (const auto& o : schedule) {
        const verdict v = verdict_of(o);
        // Neither verdict says how the case behaves, so it is left out of finished and its earlier
        // line survives below.
        if (v == verdict::not_run || v == verdict::error) {
            continue;
        }
        // With repeated runs the first failure in the schedule gives the reason, as try_emplace
        // ignores later ones. A case that passed each time is finished without a line and so drops
        // out of the file: if a and b were listed, a fails and b passes, only a is written.
        finished.insert(o.test->name);
        if (v == verdict::failed || v == verdict::xfail) {
            lines.try_emplace(std::string(o.test->name),
                              o.expected != nullptr ? o.expected->reason : first_line(o.message));
        }
    }
    // What this run did not judge stays as it was.
    for (const auto& e : previous.entries) {
        if (!finished.contains(e.name)) {
            lines.try_emplace(e.name, e.reason);
        }
    }
    // one_line keeps a newline in the tool's path from ending the comment line early.
    std::string text = "# Cases of " + std::string(suite) + " expected to fail against " +
                       one_line(tool) +
                       ", one per line: the case, then why.\n# Written by --write-expect; "
                       "read by --expect, which fails the run when a listed case passes.\n";
    // Named with the suite, so that the other suite's run into the same file adds its own
    // lines to these and both read the one file.
    for (const auto& [name, reason] : lines) {
        text += std::string(suite) + "." + name + (reason.empty() ? "" : "  " + reason) + "\n";
    }
    for (const auto& line : previous.other_suites) {
        text += line + "\n";
    }
    return text;
}

} // namespace hook_chain
