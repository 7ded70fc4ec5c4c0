// Compiled into each suite executable with the tool it runs, fixed at build time.
#include "tool.hpp"

#ifndef HOOK_CHAIN_TOOL_PATH
#error "HOOK_CHAIN_TOOL_PATH must name the tool's executable"
#endif

namespace hook_chain {

const std::filesystem::path& tool_path() {
    static const std::filesystem::path path{HOOK_CHAIN_TOOL_PATH};
    return path;
}

} // namespace hook_chain
