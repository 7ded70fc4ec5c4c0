// The run settings: what the runner's command line decides for every tool run. They live in the
// run's context (run_context.hpp, which defines the two functions below), set once before any
// case starts. Throws nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hook_chain {

struct run_config {
    std::chrono::milliseconds tool_timeout{std::chrono::seconds{30}}; // 0 = none
    // How long one case may take with all its tool runs (--case-timeout); 0 = none.
    std::chrono::milliseconds case_timeout{std::chrono::seconds{120}};
    // The run's seed: --seed, or one the runner drew and printed, so that a shuffled order or a
    // random history replays exactly.
    std::uint64_t seed = 0;
    // How many random histories a history case explores and how many steps each has; 0 means
    // the case's own default, small enough for every run.
    unsigned histories = 0;
    unsigned history_length = 0;
    // Bytes each output stream of a tool run may carry; past it the tool is killed. Generous for
    // any honest hook, small enough that a flooding tool cannot exhaust the machine's memory.
    std::size_t output_limit = std::size_t{64} << 20;
};

// The settings of the run's context; outside a run (in unit tests) the defaults apply.
const run_config& run_settings();

// Replaces the context's settings: for unit tests, before any case runs.
void configure_run(const run_config& settings);

} // namespace hook_chain
