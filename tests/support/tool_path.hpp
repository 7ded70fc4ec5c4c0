// Where the tool under test lives: the path compiled into each suite executable, or the one the
// runner chose on its command line. Throws nothing.
#pragma once

#include <filesystem>

namespace hook_chain {

// The tool's executable: the one fixed when the suite was built, unless the runner chose
// another (--tool) before any case started.
const std::filesystem::path& tool_path();

// Replaces the tool for the rest of the process. Call it before any case runs: cases read the
// path from several threads without a lock.
void set_tool_path(std::filesystem::path path);

} // namespace hook_chain
