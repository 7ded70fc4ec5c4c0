// The helper the faulty and odd variants of vesk run for whatever a shell alone cannot do:
// rewriting hook-check's output, holding the real vesk to the contract (or to one fault of
// it), paging, and small edits of the registry, spools and inboxes. A compiled program, so that
// a variant starts in milliseconds, as a real tool does.
//
//   hook_chain_variant_helper MODE ARGS...
//
// Exits with the mode's status; 2 on a bad mode or arguments, 1 on what the mode cannot do.
#include "modes.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>

namespace {

using mode_main = int (*)(const variant::arguments&);

const std::map<std::string, mode_main, std::less<>> modes = {
    {"event-as-prompt", variant::event_as_prompt_main},
    {"filter", variant::filter_main},
    {"first-agent-session", variant::first_agent_session_main},
    {"history", variant::history_main},
    {"inbox-near-msg", variant::inbox_near_msg_main},
    {"inbox-reverse", variant::inbox_reverse_main},
    {"output-broken", variant::output_broken_main},
    {"paging", variant::paging_main},
    {"payload-or-empty", variant::payload_or_empty_main},
    {"registry-intact", variant::registry_intact_main},
    {"spool-insert", variant::spool_insert_main},
    {"spool-lock-wait", variant::spool_lock_wait_main},
    {"spool-sql", variant::spool_sql_main},
};

} // namespace

int main(int argc, char** argv) {
    const auto mode = argc > 1 ? modes.find(argv[1]) : modes.end();
    if (mode == modes.end()) {
        std::fprintf(stderr, "usage: hook_chain_variant_helper MODE ARGS...; modes:");
        for (const auto& [name, run] : modes) {
            std::fprintf(stderr, " %s", name.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    try {
        return mode->second(variant::arguments(argv + 2, argv + argc));
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "hook_chain_variant_helper %s: %s\n", argv[1], error.what());
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hook_chain_variant_helper %s: %s\n", argv[1], error.what());
        return 1;
    }
}
