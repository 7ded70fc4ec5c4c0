// The journal of the case running on a thread: the channel between a case and its report. The
// runner makes it current (journal_scope) on the worker thread before it calls the case, and
// reads it once the case has returned or thrown; in between, whatever the case calls on that
// thread (the tool runners, the sandbox, the fixtures) records into it through current_journal()
// without the case passing it along, and reads the case's deadline from it. A case's signature
// stays `void()`, and concurrent cases never see each other's journals. A thread a case starts
// has none (its tool runs are not in the transcript); outside a case, in unit tests, there is
// none either, and recording does nothing. Throws nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain {

// The head of a stream as a program reads it back (the JSON results): the first bytes exactly
// as they were, valid UTF-8 or not, cut back to a character's start, and the whole's length.
struct byte_head {
    std::string bytes;
    std::size_t size = 0;
    bool line_break_at_end = false;
};

// How a tool run ended.
enum class run_end { exited, signal, timeout, case_timeout, output_limit };

// One tool run as the report shows it: text already cut to a few KiB, so a case that prints
// megabytes costs the report nothing. The `*_open` flags say that the whole text, before the
// cut, did not end with a line break.
struct tool_run_record {
    std::string command_line;
    std::string input;
    std::string outcome; // "exit 0", "killed by signal 9", "timed out after 30 s"
    std::string out;
    std::string err;
    std::chrono::microseconds elapsed{};
    bool input_open = false;
    bool out_open = false;
    bool err_open = false;
    // Processes the run left behind, which the suite then ended: how many and which commands
    // they ran ("left 3 processes behind: sleep 100, sh -c ..."); empty when none.
    std::string leftovers;
    // The same run for a program, byte for byte: the program and its arguments, what the suite
    // set and removed in its environment, the heads of its three streams and how it ended.
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset;
    byte_head stdin_head;
    byte_head stdout_head;
    byte_head stderr_head;
    run_end ended = run_end::exited;
    int exit_code = -1; // -1 when it did not exit
    int signal = 0;     // the signal that ended it, 0 when it exited
};

// A sandbox that could not be removed, and why ("cannot remove PATH: Permission denied").
struct sandbox_left {
    std::filesystem::path path;
    std::string reason;
    bool operator==(const sandbox_left&) const = default;
};

struct case_journal {
    std::vector<tool_run_record> runs;
    // Set by the runner (--keep): a sandbox released during the case stays on disk and is
    // listed in kept_sandboxes, for the runner to keep or remove once the case's verdict is
    // known.
    bool keep_failing_sandboxes = false;
    std::vector<std::filesystem::path> kept_sandboxes;
    // What the case laid out for the tool before running it (perch and info.json, spool rows,
    // inbox files), one line each in the order they were written; the report shows it once
    // above the transcript of a failed case.
    std::vector<std::string> fixture;
    // Sandboxes that could not be removed. The report names them whatever the verdict, and the
    // case fails with them: what keeps a sandbox on disk is what the tool left in it.
    std::vector<sandbox_left> left_on_disk;
    // Mount points found in the case's sandboxes, each with what became of it; nothing below
    // one is ever removed, and the case fails with them.
    std::vector<std::string> mounts_found;
    // The sandboxes that were removed: a process a tool left behind may put one back before the
    // suite ends it, which the runner looks for once every run is over.
    std::vector<std::filesystem::path> removed;
    // What cleaning up after the case cost when it took long ("removing the sandbox PATH took
    // 24.7 s, 1000002 entries"), for the report.
    std::vector<std::string> cleanup_notes;
    // What a passing case says of itself, one line each (an exploring case: how much it tried);
    // the report shows them with the case's notes.
    std::vector<std::string> case_notes;
    // A case that explores histories: the shortest failing one as shell commands, also in its
    // message; for a program that shows it apart. Empty for every other case.
    std::string history_commands;
    // When the case must be over (--case-timeout): a tool run never waits past it. max() for none.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The journal of the case running on this thread, or null.
case_journal* current_journal() noexcept;

// The first `limit` bytes of `bytes`, cut back to the start of a character the cut would split.
byte_head head_of(std::string_view bytes, std::size_t limit);

// Adds a line to the current case's fixture; outside a case, nothing.
void record_fixture(std::string line);

// `text` in double quotes as JSON writes a string, so that a fixture line shows every byte of
// a body or a name on one line (bytes that are not UTF-8 as U+FFFD).
std::string fixture_quoted(std::string_view text);

// Makes `journal` current on this thread for the scope's lifetime.
class journal_scope {
public:
    explicit journal_scope(case_journal& journal) noexcept;
    ~journal_scope();
    journal_scope(const journal_scope&) = delete;
    journal_scope& operator=(const journal_scope&) = delete;

private:
    case_journal* previous_;
};

} // namespace hook_chain
