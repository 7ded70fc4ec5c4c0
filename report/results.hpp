// One run's results as the suites' --json writes them, read into plain records. Reading throws
// results_error, naming the file and what is wrong with it, for a file that cannot be read, is
// not JSON, or is not a results document of a format version this program knows.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::report {

struct results_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one stream carried: its bytes exactly (decoded from base64 where the document keeps
// them so, because they are not UTF-8), as the report cut them, and how much was cut.
struct stream_record {
    std::string bytes;
    std::uint64_t size = 0;
    std::uint64_t cut = 0;
};

struct tool_run_record {
    std::string command_line;
    std::string result; // how it ended, as the report words it ("exit 0", "killed by ...")
    double seconds = 0;
    stream_record input;
    stream_record output;
    stream_record errors;
    std::string left_behind;
};

struct case_record {
    std::string name;
    std::string suite;
    unsigned iteration = 1;
    std::string promise; // empty for a case that names none
    std::string verdict; // passed, failed, error, xfail, xpass, not run
    std::string not_run_because;
    double seconds = 0;
    std::string message;
    std::string location;
    std::string expectation; // the expectations file's reason for an xfail or xpass
    std::vector<std::string> fixture;
    std::vector<std::string> notes;
    std::string history_commands; // the shrunk history as a script, for the history case
    std::vector<tool_run_record> tool_runs;
};

struct run_record {
    std::string source; // the file it was read from
    std::string suite;
    std::string suite_version;
    std::string tool;
    std::string seed;
    std::string started;
    std::string host;
    std::string status;
    double seconds = 0;
    std::vector<case_record> cases;
};

// The verdicts a case can have, from the worst; a cell of several iterations shows the worst.
inline constexpr std::string_view verdicts[] = {"failed", "error",  "xpass",
                                                "xfail",  "passed", "not run"};

run_record parse_run(std::string_view json_text, const std::string& source);

run_record read_run(const std::string& path);

} // namespace hook_chain::report
