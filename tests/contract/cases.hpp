// The contract profile's cases, one per promise, each a function that returns when the tool
// keeps its promise and aborts the case (check_failure) when it breaks it. The registry in
// main.cpp binds each to its name and promise; a case's own messages say what went wrong and
// the runner puts the promise before them. Grouped by the file that defines them.
#pragma once

namespace hook_chain::contract {

// cases/reading.cpp: what a host parses out of the output.
void host_can_read_check_output();
void bodies_and_senders_arrive_intact();
void hooks_survive_bad_payloads();
void payloads_are_read_for_what_they_say();

// cases/hand_over.cpp: what a check hands over, how often and in what order.
void messages_are_delivered_once();
void inbox_files_are_delivered_once();
void messages_arrive_oldest_first();
void backlogs_arrive_once_over_checks();
void only_msg_files_are_messages();

// cases/markers.cpp: the waiting marker, and the hooks that must hand nothing over.
void has_messages_marks_waiting_messages();
void hook_idle_consumes_nothing();
void other_events_hand_over_nothing();

// cases/agents.cpp: which agent a message reaches, and which a deliver refuses.
void sessions_are_isolated();
void agents_are_found_despite_damage();
void deliver_refuses_unsafe_agent_names();
void deliver_refuses_agents_without_a_perch();

// cases/processes.cpp: what a command leaves running.
void commands_leave_nothing_running();

// cases/stalls.cpp: writers and hosts that stall or go away while a check runs.
void stalled_writers_and_hosts_lose_nothing();

// histories.cpp: seeded random histories against the model of what every agent must see.
void histories_match_the_model();

// concurrency.cpp: deliveries and checks of one agent at once.
void concurrent_use_loses_and_repeats_nothing();

} // namespace hook_chain::contract
