// The contract profile: the promises a host and an agent rely on beyond the everyday chain of
// the seven cases, one case per promise, judged by what a host parses out of the output and
// never by one tool's spelling of it. This file is its entry point and its registry; the runner
// puts each case's promise, its heading in CONTRACT.md, before the case's failure message.
//
// Adding a case: write its function in the cases file of its topic (cases.hpp lists them; a
// new topic is a new file in cases/ and a line in tests/CMakeLists.txt), declare it in
// cases.hpp, add its row below in name order with the promise it proves, and give that promise
// a heading in CONTRACT.md and a faulty tool in selftest/contract_faults.tsv that it catches.
#include "contract/cases.hpp"
#include "support/runner.hpp"

#include <algorithm>
#include <array>

namespace {

using hook_chain::test_case;
namespace contract = hook_chain::contract;

// Sorted by name: the order of the listing and of a run with one thread.
constexpr std::array CaseRegistry{
    test_case{"agents_are_found_despite_damage",
              contract::agents_are_found_despite_damage,
              {},
              "the-registry-finds-each-agent"},
    test_case{"backlogs_arrive_once_over_checks",
              contract::backlogs_arrive_once_over_checks,
              {},
              "backlogs-arrive-once-oldest-first"},
    test_case{"bodies_and_senders_arrive_intact",
              contract::bodies_and_senders_arrive_intact,
              {},
              "bodies-and-senders-arrive-intact"},
    test_case{"commands_leave_nothing_running",
              contract::commands_leave_nothing_running,
              {},
              "commands-leave-nothing-running"},
    test_case{"concurrent_use_loses_and_repeats_nothing",
              contract::concurrent_use_loses_and_repeats_nothing,
              {},
              "concurrent-hooks-lose-and-repeat-nothing"},
    test_case{"deliver_refuses_agents_without_a_perch",
              contract::deliver_refuses_agents_without_a_perch,
              {},
              "deliver-needs-a-registered-agent"},
    test_case{"deliver_refuses_unsafe_agent_names",
              contract::deliver_refuses_unsafe_agent_names,
              {},
              "deliver-refuses-unsafe-agent-names"},
    test_case{"has_messages_marks_waiting_messages",
              contract::has_messages_marks_waiting_messages,
              {},
              "has-messages-marks-waiting-messages"},
    test_case{"histories_match_the_model",
              contract::histories_match_the_model,
              {},
              "histories-match-the-model"},
    test_case{"hook_idle_consumes_nothing",
              contract::hook_idle_consumes_nothing,
              {},
              "idle-hands-over-nothing"},
    test_case{"hooks_survive_bad_payloads",
              contract::hooks_survive_bad_payloads,
              {},
              "hooks-survive-bad-payloads"},
    test_case{"host_can_read_check_output",
              contract::host_can_read_check_output,
              {},
              "host-can-read-the-output"},
    test_case{"inbox_files_are_delivered_once",
              contract::inbox_files_are_delivered_once,
              {},
              "inbox-files-are-handed-over-once"},
    test_case{"messages_are_delivered_once",
              contract::messages_are_delivered_once,
              {},
              "messages-are-handed-over-once"},
    test_case{"messages_arrive_oldest_first",
              contract::messages_arrive_oldest_first,
              {},
              "messages-arrive-oldest-first"},
    test_case{"only_msg_files_are_messages",
              contract::only_msg_files_are_messages,
              {},
              "only-msg-files-are-messages"},
    test_case{"other_events_hand_over_nothing",
              contract::other_events_hand_over_nothing,
              {},
              "only-context-events-hand-over"},
    test_case{"payloads_are_read_for_what_they_say",
              contract::payloads_are_read_for_what_they_say,
              {},
              "payloads-are-read-for-what-they-say"},
    test_case{
        "sessions_are_isolated", contract::sessions_are_isolated, {}, "sessions-are-isolated"},
    test_case{"stalled_writers_and_hosts_lose_nothing",
              contract::stalled_writers_and_hosts_lose_nothing,
              {},
              "stalls-lose-nothing"},
};
static_assert(hook_chain::sorted_by_name(CaseRegistry),
              "the case registry must stay sorted by name");
static_assert(std::none_of(CaseRegistry.begin(), CaseRegistry.end(),
                           [](const test_case& c) { return c.promise.empty(); }),
              "every case names the promise it proves");

} // namespace

int main(int argc, char** argv) {
    return hook_chain::run_suite(
        CaseRegistry, argc, argv, "hook_chain_contract",
        "the contract profile of the vesk tool: one case per promise a hook host\n"
        "relies on, each named in CONTRACT.md.");
}
