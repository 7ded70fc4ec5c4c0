// The suite's process-wide run settings: what the runner's command line decides for every tool
// run. Set once before any case starts and only read afterwards, so no lock guards them.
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

// Set once by the runner before any case starts; outside the runner (in unit tests) the
// defaults apply.
void configure_run(const run_config& settings);
const run_config& run_settings();

} // namespace hook_chain
