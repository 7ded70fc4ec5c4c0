// The journal of the case running on a thread: what the tool runners and the sandbox record
// for the report, shared by the runner and the case on the same thread. Outside a case (in unit
// tests) there is none. Throws nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace hook_chain {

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
};

struct case_journal {
    std::vector<tool_run_record> runs;
    // Set by the runner (--keep): a sandbox released while its case is failing stays on disk
    // and is listed in kept_sandboxes, for the runner to keep or remove once the case's verdict
    // is known.
    bool keep_failing_sandboxes = false;
    std::vector<std::filesystem::path> kept_sandboxes;
};

// The journal of the case running on this thread, or null.
case_journal* current_journal() noexcept;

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
