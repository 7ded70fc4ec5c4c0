// Drawing a random history of deliveries, inbox files, hooks, registrations and damage from a
// seed. Only std::bad_alloc is thrown.
#pragma once

#include "operation.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace hook_chain::history {

// A history of `length` operations drawn from `seed` alone: the same seed, the same history.
history generate(std::uint64_t seed, std::size_t length);

// How many histories of how many operations a run replays unless told otherwise, and the time
// after which it starts no further one (it always replays the first): a budget of time, so that
// a slow but correct tool explores fewer histories instead of running out of the case's time;
// --histories and --history-length explore a fixed number, longer.
inline constexpr unsigned default_histories = 12;
inline constexpr std::size_t default_length = 24;
inline constexpr std::chrono::milliseconds default_budget{1500};

// The seed of history `index` of a run: spreads the run's seed over its histories, so that
// neighbouring seeds share nothing.
std::uint64_t history_seed(std::uint64_t run_seed, std::uint64_t index);

} // namespace hook_chain::history
