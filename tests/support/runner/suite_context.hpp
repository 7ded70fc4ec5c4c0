// What the runner alone keeps for a run: the executable's name, where the human report goes,
// and the first error of a write of it. Set once before the first case starts and only read
// afterwards. What the cases read (the tool, the settings) is the run's context, one level
// down (../run_context.hpp). Throws nothing.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace hook_chain {

struct suite_context {
    // The executable's name, as its messages, help and JUnit report show it.
    std::string suite_name = "hook_chain";
    // Where the human report goes: standard output, or standard error when the JUnit report
    // takes standard output.
    std::FILE* report = stdout;
    // Where the whole command lines that a report cuts go when no kept sandbox takes them: a
    // folder beside the JUnit report; empty without one.
    std::filesystem::path commands_folder;
};

// The runner's context; outside a run (in unit tests) the defaults apply.
const suite_context& current_suite() noexcept;

// Replaces the runner's context, before any case runs.
void set_suite_context(suite_context context);

// The first error of a write of the report (an errno), 0 while every write went through.
int stdout_error() noexcept;
void note_stdout_error(int error) noexcept;

} // namespace hook_chain
