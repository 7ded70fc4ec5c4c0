// What the runner and the case on the same thread share: the suite's run settings and the
// journal of the case, which the tool runners and the sandbox fill in for the report. Outside
// a case (in unit tests) there is no journal and the defaults apply.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace hook_chain {

struct RunSettings {
    std::chrono::milliseconds tool_timeout{std::chrono::seconds{30}}; // 0 = none
    bool keep_failed_sandboxes = false;
    // Bytes each output stream of a tool run may carry; past it the tool is killed. Generous for
    // any honest hook, small enough that a flooding tool cannot exhaust the machine's memory.
    std::size_t output_limit = std::size_t{64} << 20;
};

// Set once by the runner before any case starts.
void configure_run(const RunSettings& settings);
const RunSettings& run_settings();

// One tool run as the report shows it: text already cut to a few KiB, so a case that prints
// megabytes costs the report nothing. The `*_open` flags say that the whole text, before the
// cut, did not end with a line break.
struct ToolRunRecord {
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

struct CaseJournal {
    std::vector<ToolRunRecord> runs;
    std::vector<std::filesystem::path> kept_sandboxes;
};

// The journal of the case running on this thread, or null.
CaseJournal* current_journal() noexcept;

// Makes `journal` current on this thread for the scope's lifetime.
class JournalScope {
public:
    explicit JournalScope(CaseJournal& journal) noexcept;
    ~JournalScope();
    JournalScope(const JournalScope&) = delete;
    JournalScope& operator=(const JournalScope&) = delete;

private:
    CaseJournal* previous_;
};

} // namespace hook_chain
