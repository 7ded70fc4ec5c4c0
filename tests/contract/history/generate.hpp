// Drawing a random history of deliveries, inbox files, hooks, registrations and damage from a
// seed. Only std::bad_alloc is thrown.
#pragma once

#include "operation.hpp"

#include <cstddef>
#include <cstdint>

namespace hook_chain::history {

// A history of `length` operations drawn from `seed` alone: the same seed, the same history.
history generate(std::uint64_t seed, std::size_t length);

// How many histories of how many operations a run replays unless told otherwise: small enough
// for every run against a quick tool; --histories and --history-length explore longer.
inline constexpr unsigned default_histories = 12;
inline constexpr std::size_t default_length = 24;

// The seed of history `index` of a run: spreads the run's seed over its histories, so that
// neighbouring seeds share nothing.
std::uint64_t history_seed(std::uint64_t run_seed, std::uint64_t index);

} // namespace hook_chain::history
