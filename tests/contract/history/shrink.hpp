// Shrinking a failing history: operations removed and texts simplified while it still fails.
// Throws what the `fails` predicate throws.
#pragma once

#include "operation.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace hook_chain::history {

// The shortest history found that still fails as `fails` says, by removing operations and
// simplifying texts, with at most `budget` calls of `fails` and none started after `stop`.
history
shrink(history h, const std::function<bool(const history&)>& fails, std::size_t budget,
       std::chrono::steady_clock::time_point stop = std::chrono::steady_clock::time_point::max());

} // namespace hook_chain::history
