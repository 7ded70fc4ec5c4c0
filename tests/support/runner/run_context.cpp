/*
 * Keeps one context for the process and replaces it in place, so a reference from current_run() or
 * tool_path() shows later changes. configure_run and set_tool_path copy it, change one field and
 * store it back, which preserves the others.
 */
#include "run_context.hpp"

#include "../tool_path.hpp"

#include <atomic>
#include <utility>

namespace hook_chain {
namespace {

run_context& context() noexcept {
    static run_context value;
    return value;
}

std::atomic<int> first_stdout_error{0};

} // namespace

const run_context& current_run() noexcept {
    return context();
}

void set_run_context(run_context context_) {
    context() = std::move(context_);
}

int stdout_error() noexcept {
    return first_stdout_error.load();
}

void note_stdout_error(int error) noexcept {
    int expected = 0;
    // Swaps only while the value is still 0: after 5, a later 28 leaves 5.
    first_stdout_error.compare_exchange_strong(expected, error);
}

const run_config& run_settings() {
    return current_run().settings;
}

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
