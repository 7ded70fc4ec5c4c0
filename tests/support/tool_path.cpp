// Compiled into each suite executable with the tool it runs, fixed at build time; the runner
// may point the run's context at another tool before the cases start.
#include "tool_path.hpp"

#ifndef HOOK_CHAIN_TOOL_PATH
#error "HOOK_CHAIN_TOOL_PATH must name the tool's executable"
#endif

namespace hook_chain {

std::filesystem::path built_tool_path() {
    return HOOK_CHAIN_TOOL_PATH;
}

} // namespace hook_chain
