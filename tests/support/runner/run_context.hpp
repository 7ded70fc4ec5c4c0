// The run's context: what the command line decided for every case (the suite's name, the tool,
// the run settings), set once before the first case starts and only read afterwards, so no lock
// guards it; and the first error of a write of the report. Throws nothing.
#pragma once

#include "../run_settings.hpp"
#include "../tool_path.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

namespace hook_chain {

struct run_context {
    // The executable's name, as its messages, help and JUnit report show it.
    std::string suite_name = "hook_chain";
    // The tool's executable: the one fixed when the suite was built unless --tool chose another.
    std::filesystem::path tool = built_tool_path();
    run_config settings;
    // Where the human report goes: standard output, or standard error when the JUnit report
    // takes standard output.
    std::FILE* report = stdout;
    // Where the whole command lines that a report cuts go when no kept sandbox takes them: a
    // folder beside the JUnit report; empty without one.
    std::filesystem::path commands_folder;
};

// The run's context; outside a run (in unit tests) the defaults apply.
const run_context& current_run() noexcept;

// Replaces the context. Call it before any case runs: cases read it from several threads.
void set_run_context(run_context context);

// The first error of a write of the report (an errno), 0 while every write went through.
int stdout_error() noexcept;
void note_stdout_error(int error) noexcept;

} // namespace hook_chain
