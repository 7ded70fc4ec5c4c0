// The run's context: what the command line decided for every tool run (the tool, the run
// settings) and the launcher that starts each run. The runner sets it once before the first case
// starts; the fixtures only read it afterwards, so no lock guards it. Throws nothing.
#pragma once

#include "process.hpp"
#include "run_settings.hpp"
#include "tool_path.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace hook_chain {

// Starts one tool run and collects it, in run_process's shape. The one seam every tool run goes
// through: the suite launches with run_process; the benchmark's floor runs the same cases with a
// bare launcher, without process groups, limits or containment.
using tool_launcher = completion (*)(const child_command& command, std::string_view input,
                                     std::chrono::milliseconds timeout, std::size_t output_limit);

struct run_context {
    // The tool's executable: the one fixed when the suite was built unless --tool chose another.
    std::filesystem::path tool = built_tool_path();
    run_config settings;
    tool_launcher launch = run_process;
};

// The run's context; outside a run (in unit tests) the defaults apply.
const run_context& current_run() noexcept;

// Replaces the context. Call it before any case runs: cases read it from several threads.
void set_run_context(run_context context);

} // namespace hook_chain
