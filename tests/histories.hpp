// The contract profile's cases that explore sequences and concurrency rather than one fixed
// scenario. Each throws check_failure when the tool breaks its promise.
#pragma once

namespace hook_chain {

// Random histories of deliveries, inbox files, hooks, registrations and damage, each step
// checked against a model of what every agent must see; a failure is shrunk and reported as
// shell commands.
void histories_match_the_model();

// Deliveries from several processes while two loops run hook-check for the same agent.
void concurrent_use_loses_and_repeats_nothing();

} // namespace hook_chain
