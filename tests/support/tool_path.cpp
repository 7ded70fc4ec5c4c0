// Compiled into each suite executable with the tool it runs, fixed at build time; the runner
// may point it at another tool before the cases start.
#include "tool_path.hpp"

#include <utility>

#ifndef HOOK_CHAIN_TOOL_PATH
#error "HOOK_CHAIN_TOOL_PATH must name the tool's executable"
#endif

namespace hook_chain {
namespace {

std::filesystem::path& chosen_tool() {
    static std::filesystem::path path{HOOK_CHAIN_TOOL_PATH};
    return path;
}

} // namespace

const std::filesystem::path& tool_path() {
    return chosen_tool();
}

void set_tool_path(std::filesystem::path path) {
    chosen_tool() = std::move(path);
}

} // namespace hook_chain
