// The benchmarks' bare launcher, in the shape of the run context's (support/run_context.hpp):
// posix_spawn with the command's environment, the input written while both outputs are read,
// then waitpid. Nothing else: no process group, no containment, no timeout, no output limit
// (both are ignored). What the floors put in place of the suite's run_process. Throws
// std::runtime_error naming what failed.
#pragma once

#include "support/process.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

namespace bench {

hook_chain::completion bare_launch(const hook_chain::child_command& command, std::string_view input,
                                   std::chrono::milliseconds timeout, std::size_t output_limit);

} // namespace bench
