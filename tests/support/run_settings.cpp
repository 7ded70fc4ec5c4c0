/*
 * Keeps one process-wide run_config that configure_run overwrites whole and run_settings returns
 * by reference.
 */
#include "run_settings.hpp"

namespace hook_chain {
namespace {

run_config settings_;

} // namespace

void configure_run(const run_config& settings) {
    settings_ = settings;
}

const run_config& run_settings() {
    return settings_;
}

} // namespace hook_chain
