#include "run_settings.hpp"

namespace hook_chain {
namespace {

RunSettings settings_;

} // namespace

void configure_run(const RunSettings& settings) {
    settings_ = settings;
}

const RunSettings& run_settings() {
    return settings_;
}

} // namespace hook_chain
