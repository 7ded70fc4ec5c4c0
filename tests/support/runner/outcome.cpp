/*
 * Turns a finished case's record into a verdict and into the text that reports show for it. The
 * functions keep no state and only read the outcome or journal they are given, so they can be
 * called in any order. The status and the expectation combine into a verdict, and the pass-or-fail
 * decision for the run rests on that verdict alone. The text is built in layers: the failure text
 * embeds the notes, which in turn embed the clean-up lines and the slowest runs, so a caller that
 * prints the failure text already has the others.
 */
#include "outcome.hpp"

#include "../text.hpp"

#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace hook_chain {
namespace {

// `open` says that the whole text, of which `text` may be a cut, ended without a line break.
void print_block(std::ostream& out, std::string_view label, std::string_view text, bool open) {
    // Empty text returns here, so it never gets the note about a missing line break, whatever
    // `open` says.
    if (text.empty()) {
        out << "    " << label << ": (empty)\n";
        return;
    }
    out << "    " << label << ":\n";
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out << "      | " << text.substr(start, end - start) << "\n";
        // Steps past the line break. "a\n" gives one row, since start becomes 2 and the loop ends,
        // while "a\n\nb" gives three, the middle one blank.
        start = end + 1;
    }
    if (open) {
        out << "      (no line break at the end)\n";
    }
}

// Each line once, in the order first written, with how often it was: a case that lays out the
// same fixture for every history it explores shows it once.
std::vector<std::pair<std::string_view, std::size_t>>
counted_once(const std::vector<std::string>& lines) {
    // The views point into the strings of `lines`, so the result must not outlive that vector.
    std::vector<std::pair<std::string_view, std::size_t>> counted;
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& line : lines) {
        // The size before the append is the index the new line will get. For a, b, a the map holds
        // a at 0 and b at 1, and the result is (a, 2), (b, 1).
        const auto [found, added] = at.try_emplace(line, counted.size());
        if (added) {
            counted.emplace_back(line, 1);
        } else {
            ++counted[found->second].second;
        }
    }
    return counted;
}

} // namespace

verdict verdict_of(const case_outcome& outcome) noexcept {
    switch (outcome.status) {
    case case_status::passed:
        return outcome.expected != nullptr ? verdict::xpass : verdict::passed;
    case case_status::failed:
        return outcome.expected != nullptr ? verdict::xfail : verdict::failed;
    case case_status::error:
        // An expectation changes nothing here: a case listed as known to fail still counts as an
        // error when its setup breaks.
        return verdict::error;
    case case_status::ignored:
    case case_status::interrupted:
    case case_status::not_run:
        break;
    }
    return verdict::not_run;
}

const char* verdict_name(verdict v) noexcept {
    switch (v) {
    case verdict::passed:
        return "passed";
    case verdict::failed:
        return "failed";
    case verdict::error:
        return "error";
    case verdict::xfail:
        return "xfail";
    case verdict::xpass:
        return "xpass";
    case verdict::not_run:
        break;
    }
    return "not run";
}

// Goes by the verdict, not the status: a failed case with an expectation is xfail and does not
// count, while a passed one with an expectation is xpass and does.
bool fails_the_run(const case_outcome& outcome) noexcept {
    const verdict v = verdict_of(outcome);
    return v == verdict::failed || v == verdict::error || v == verdict::xpass;
}

std::string display_name(const case_outcome& outcome, unsigned repeat) {
    std::string name(outcome.test->name);
    if (repeat > 1) {
        // Iterations count from 0 and are shown from 1, so iteration 0 of 3 reads "name #1".
        name += " #" + std::to_string(outcome.iteration + 1);
    }
    return name;
}

std::string cleanup_lines(const case_outcome& outcome) {
    const case_journal& journal = outcome.journal;
    std::string lines;
    for (const auto& left : journal.left_on_disk) {
        lines += "  sandbox left on disk: " + left.path.string() + ": " + left.reason + "\n";
    }
    for (const auto& mount : journal.mounts_found) {
        lines += "  " + mount + "\n";
    }
    for (const auto& note : journal.cleanup_notes) {
        lines += "  " + note + "\n";
    }
    return lines;
}

std::string sandbox_failure(const case_journal& journal) {
    // Mounts are looked at first, so when a sandbox was also left on disk the message names the
    // mount.
    if (!journal.mounts_found.empty()) {
        // Cannot wrap below zero, as the list is not empty here. Three mounts give the first one's
        // text and "(and 2 more)".
        const std::size_t more = journal.mounts_found.size() - 1;
        return "the tool left a mount in its sandbox, which the suite never removes anything "
               "below: " +
               journal.mounts_found.front() +
               (more > 0 ? " (and " + std::to_string(more) + " more)" : "");
    }
    if (!journal.left_on_disk.empty()) {
        const sandbox_left& left = journal.left_on_disk.front();
        return "the sandbox could not be removed after the case: " + left.path.string() + ": " +
               left.reason;
    }
    return {};
}

std::string slowest_runs_lines(const case_outcome& outcome) {
    if (outcome.slowest.empty()) {
        return {};
    }
    std::string lines = "  slowest tool runs:\n";
    for (const auto& run : outcome.slowest) {
        lines += "    " + duration_text(run.elapsed) + "  $ " + run.command_line + "\n";
    }
    return lines;
}

std::string notes_lines(const case_outcome& outcome) {
    std::string lines;
    for (const auto& note : outcome.journal.case_notes) {
        lines += "  " + note + "\n";
    }
    return lines + cleanup_lines(outcome) + slowest_runs_lines(outcome);
}

std::string failure_details(const case_outcome& outcome) {
    std::ostringstream out;
    out << outcome.message << "\n";
    if (!outcome.where.empty()) {
        out << "  at " << outcome.where << "\n";
    }
    if (const auto promise = outcome.test->promise; !promise.empty()) {
        out << "  promise: " << promise << " (CONTRACT.md#" << promise << ")\n";
    }
    const auto& journal = outcome.journal;
    if (!journal.fixture.empty()) {
        out << "  the case laid out:\n";
        for (const auto& [line, times] : counted_once(journal.fixture)) {
            out << "    " << line << (times > 1 ? "  [" + std::to_string(times) + " times]" : "")
                << "\n";
        }
    }
    for (const auto& kept : journal.kept_sandboxes) {
        out << "  sandbox kept at " << kept.string() << "\n";
    }
    // Tests the status, so an expected failure gets the hint too. A case that failed before any
    // tool run does not.
    if (!journal.keep_failing_sandboxes && outcome.status == case_status::failed &&
        !journal.runs.empty()) {
        out << "  the sandbox was removed; --keep keeps it\n";
    }
    out << notes_lines(outcome);
    const auto& runs = journal.runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        out << "  tool run " << i + 1 << " of " << runs.size() << " (" << duration_text(run.elapsed)
            << "):\n";
        out << "    $ " << run.command_line << "\n";
        print_block(out, "stdin", run.input, run.input_open);
        out << "    result: " << run.outcome << "\n";
        if (!run.leftovers.empty()) {
            out << "    " << run.leftovers << "\n";
        }
        print_block(out, "stdout", run.out, run.out_open);
        print_block(out, "stderr", run.err, run.err_open);
    }
    return out.str();
}

} // namespace hook_chain
