// Where the tool under test lives: the path compiled into each suite executable, or the one the
// runner chose on its command line, kept in the run's context. Throws nothing.
#pragma once

#include <filesystem>

namespace hook_chain {

// The tool the suite executable was built against (each one compiles tool_path.cpp with its
// own HOOK_CHAIN_TOOL_PATH).
std::filesystem::path built_tool_path();

// The tool's executable for this run: the context's (run_context.hpp, which defines this and
// set_tool_path).
const std::filesystem::path& tool_path();

// Replaces the context's tool: for unit tests, before any case runs; cases read the path from
// several threads without a lock.
void set_tool_path(std::filesystem::path path);

} // namespace hook_chain
