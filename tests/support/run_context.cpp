// The run's context, and the accessors run_settings.hpp and tool_path.hpp declare for it.
#include "run_context.hpp"

#include <utility>

namespace hook_chain {
namespace {

// Built on first use, so even a static initialiser in another file finds the defaults in place.
run_context& context() noexcept {
    static run_context value;
    return value;
}

} // namespace

const run_context& current_run() noexcept {
    return context();
}

// Assigns into the one object, so references from current_run stay valid and show the new values.
void set_run_context(run_context context_) {
    context() = std::move(context_);
}

const run_config& run_settings() {
    return current_run().settings;
}

// Changes a copy of the whole context, so a tool or launcher set earlier is kept.
void configure_run(const run_config& settings) {
    run_context changed = current_run();
    changed.settings = settings;
    set_run_context(std::move(changed));
}

const std::filesystem::path& tool_path() {
    return current_run().tool;
}

void set_tool_path(std::filesystem::path path) {
    run_context changed = current_run();
    changed.tool = std::move(path);
    set_run_context(std::move(changed));
}

} // namespace hook_chain
