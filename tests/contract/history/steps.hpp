// What one step of a history is made of, shared by the generator, the model, the replay and the
// rendering so that all take the same steps: the sandbox's agent and session names, hook
// payloads, inbox file names and the damage written to a neighbour perch or the cache. Only
// std::bad_alloc is thrown.
#pragma once

#include "operation.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain::history {

// Inbox names carry nanoseconds of the same width, around a fixed moment, so that a history's
// files sort the same way on every machine and on every replay.
inline constexpr std::int64_t base_time = 1'700'000'000'000'000'000;
inline constexpr std::size_t max_agents = 4;
// Two agents from the first step, so a session can move and a check can reach the wrong agent
// from the start instead of only after a registration drawn late in a history.
inline constexpr std::size_t initial_agents = 2;

// The three events whose context the host shows; the quoted JSON text of each.
inline constexpr std::array handing_events = {std::string_view(R"("UserPromptSubmit")"),
                                              std::string_view(R"("SessionStart")"),
                                              std::string_view(R"("PostToolUse")")};
inline constexpr std::array quiet_events = {std::string_view(R"("PreToolUse")"),
                                            std::string_view(R"("Stop")"), std::string_view("null"),
                                            std::string_view("7"), std::string_view("{}")};

// An agent's name and the session its info.json carries.
using agent_identity = std::pair<std::string, std::string>;

std::string agent_name(std::size_t index);
std::string session_name(std::size_t number);
// Whether hook-check hands messages over on `event` (the JSON text of hook_event_name; empty:
// the member is missing).
bool hands_over(std::string_view event);
std::string payload_text(std::string_view session, std::string_view event);
// The body deliver stores: standard input with one final line feed dropped.
std::string stored_body(std::string_view input);
std::string inbox_name(const operation& op, std::size_t step);
// Whether the new_session `op` leaves the agent's info.json empty until it is written again, as
// an agent that truncates before it writes does.
bool empties_info(const operation& op);
// A neighbour perch's broken info.json, of kind `variant`.
std::string damaged_info(unsigned variant);
// The session cache overwritten by `op`, which may lie about an agent of `agents`.
std::string damaged_cache(const operation& op, const std::vector<agent_identity>& agents);

} // namespace hook_chain::history
