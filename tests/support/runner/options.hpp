// The runner's command line: parsed and checked in full before any case runs, so that a bad
// word is a usage error, never one failure per case. Nothing is printed here: help, the
// version and usage errors come back as text with the exit status they end the run with.
// Throws nothing but std::bad_alloc.
#pragma once

#include "../run_settings.hpp"
#include "registry.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace hook_chain {

// --color: colour the case lines always, never, or on a terminal unless NO_COLOR is set.
enum class colour_mode { automatic, always, never };

struct runner_options {
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    bool list = false;
    bool verbose = false;
    bool quiet = false;
    colour_mode colour = colour_mode::automatic;
    bool fail_fast = false;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double timeout_seconds = 30;
    double case_timeout_seconds = 120;
    std::uint64_t output_limit = run_config{}.output_limit;
    std::string junit;
    std::string json;         // --json: the results for programs; "-" for standard output
    std::string expect;       // --expect: the cases known to fail
    std::string write_expect; // --write-expect: where the run's failures are written
    bool keep = false;
    unsigned repeat = 1;
    unsigned histories = 0;      // 0: each history case's own default
    unsigned history_length = 0; // 0: each history case's own default
    bool shuffle = false;
    std::optional<std::uint64_t> seed;
    std::string tool;
};

// The run ends before any case: `out` for standard output (help, the version), `err` for
// standard error (a usage error), and the exit status.
struct usage_exit {
    int status = 0;
    std::string out;
    std::string err;
};

// What the help and the messages say about the suite.
struct suite_identity {
    std::string_view name;
    std::string_view description; // one line: what the suite checks
    std::filesystem::path tool;   // the default tool, which the help names
};

std::variant<runner_options, usage_exit> parse_options(int argc, const char* const* argv,
                                                       const suite_identity& suite);

// What is wrong with `tool` as the tool to run (missing, a folder, not executable), or nothing.
std::string tool_problem(std::string_view tool);

// `text` on one line of a report: line breaks, tabs and other control characters as \xNN.
std::string one_line(std::string_view text);

// Whether the case called `name` is one the options select.
bool selected(std::string_view name, const runner_options& options);

} // namespace hook_chain
