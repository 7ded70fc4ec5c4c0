/*
 * Keeps the runner's context in one static that set_suite_context assigns over, so references from
 * current_suite() stay valid and show the new values.
 */
#include "suite_context.hpp"

#include <atomic>
#include <utility>

namespace hook_chain {
namespace {

suite_context& context() noexcept {
    static suite_context value;
    return value;
}

std::atomic<int> first_stdout_error{0};

} // namespace

const suite_context& current_suite() noexcept {
    return context();
}

void set_suite_context(suite_context context_) {
    context() = std::move(context_);
}

int stdout_error() noexcept {
    return first_stdout_error.load();
}

void note_stdout_error(int error) noexcept {
    int expected = 0;
    // Succeeds only from 0, so later errors never displace the first.
    first_stdout_error.compare_exchange_strong(expected, error);
}

} // namespace hook_chain
