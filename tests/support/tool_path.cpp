// Compiled into each suite executable with the tool it runs, fixed at build time, and the
// folder the executable is built in; the runner may point the run's context at another tool
// before the cases start.
#include "tool_path.hpp"

#include <system_error>
#include <unistd.h>

#ifndef HOOK_CHAIN_TOOL_PATH
#error "HOOK_CHAIN_TOOL_PATH must name the tool's executable"
#endif

namespace hook_chain {

std::filesystem::path built_tool_path() {
#ifdef HOOK_CHAIN_BUILD_DIR
    // Installed (run from anywhere but the folder it was built in), the suite runs the vesk
    // installed beside it: the build tree may be gone, and its tool is not the one installed.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto folder = self.parent_path();
        const auto built = std::filesystem::weakly_canonical(HOOK_CHAIN_BUILD_DIR, error);
        const auto beside = folder / "vesk";
        if (!error && folder != built && ::access(beside.c_str(), X_OK) == 0 &&
            std::filesystem::is_regular_file(beside, error)) {
            return beside;
        }
    }
#endif
    return HOOK_CHAIN_TOOL_PATH;
}

} // namespace hook_chain
