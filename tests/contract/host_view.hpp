// The host's view of a hook-check: what it parses out of one output, the messages it takes from
// it, and what successive prompts hand over until nothing new comes (a tool may page a backlog).
// A check that does not exit 0, or prints what a host cannot parse, aborts the case
// (check_failure) saying why; so do prompts that never stop handing messages over.
#pragma once

#include "agent.hpp"
#include "support/host_output.hpp"
#include "support/tool.hpp"

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::contract {

// What the host reads from a hook-check's output.
host_output read_check(const HookResult& r,
                       std::source_location where = std::source_location::current());

// The messages a host takes from one output: the <message> elements and any other child that
// names a sender. The shape of the rest is the concern of host_can_read_check_output (and of
// the backlog case, for a notice) alone, so a misnamed element fails only there.
std::vector<host_message> messages_in(const host_output& out);

// What successive prompts handed over. A message printed again is left out, as repeats are the
// concern of messages_are_delivered_once alone. Each output is kept for the cases that look at
// it whole.
struct hand_over {
    std::vector<host_output> outputs;
    std::vector<host_message> messages; // in the order the checks printed them
    std::string shown;                  // every output as parsed, for failure texts
};

// Checks for `agent` on `event` until one brings nothing new; more than `at_most` checks that
// still bring something abort the case.
hand_over hand_over_all(const agent_handle& agent, std::size_t at_most,
                        std::string_view event = prompt_event,
                        std::source_location where = std::source_location::current());

// The bodies of `messages`, in order.
std::vector<std::string> bodies_of(const std::vector<host_message>& messages);

// True when `a` holds the same texts as `b`, in any order: order is the concern of the two
// cases that promise it.
bool same_messages(std::vector<std::string> a, std::vector<std::string> b);

// Texts as a failure shows a list of them: quoted, each cut to 80 bytes.
std::string listed(const std::vector<std::string>& texts);

} // namespace hook_chain::contract
