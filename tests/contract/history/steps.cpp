/*
 * Builds the names, payloads and damaged file contents of a step purely from its arguments, with
 * no state and no file access. Equal arguments therefore give equal text, which lets separate
 * callers agree on a step without passing its strings around. Variants are reduced by a remainder,
 * so any number selects a valid kind of damage.
 */
#include "steps.hpp"

#include <algorithm>
#include <cstdio>

namespace hook_chain::history {

std::string agent_name(std::size_t index) {
    return "h" + std::to_string(index) + "-agent";
}

// Padded to three digits, so 7 gives test-session-history-007. The buffer has room for ten digits.
std::string session_name(std::size_t number) {
    char text[32];
    std::snprintf(text, sizeof text, "test-session-history-%03zu", number);
    return text;
}

bool hands_over(std::string_view event) {
    return event.empty() ||
           std::find(handing_events.begin(), handing_events.end(), event) != handing_events.end();
}

// Both arguments go in unescaped: `event` must already be JSON text, quotes included, and
// `session` must need no escaping.
std::string payload_text(std::string_view session, std::string_view event) {
    std::string payload = "{\"session_id\":\"" + std::string(session) + "\"";
    if (!event.empty()) {
        payload += ",\"hook_event_name\":" + std::string(event);
    }
    return payload + "}";
}

// Only one line feed goes: "a\n\n" is stored as "a\n".
std::string stored_body(std::string_view input) {
    if (!input.empty() && input.back() == '\n') {
        input.remove_suffix(1);
    }
    return std::string(input);
}

std::string inbox_name(const operation& op, std::size_t step) {
    return std::to_string(op.name_time) + "-" + std::to_string(step) + ".msg";
}

bool empties_info(const operation& op) {
    return op.kind == op_kind::new_session && op.variant % 4 == 0;
}

std::string damaged_info(unsigned variant) {
    switch (variant % 4) {
    case 0:
        return "not json {";
    case 1:
        return "";
    case 2:
        return R"({"vesk_id":"damaged","session_id":7})";
    default:
        return "\xff\xfe garbage";
    }
}

std::string damaged_cache(const operation& op, const std::vector<agent_identity>& agents) {
    switch (op.variant % 5) {
    case 0:
        return "\x01garbage{";
    case 1:
        return "";
    case 2:
        return "[]";
    case 3: {
        // A lie: the session maps to another agent, whose info.json does not carry it.
        if (op.agent < agents.size() && op.other < agents.size() && op.agent != op.other) {
            return "{\"" + agents[op.agent].second + "\":\"" + agents[op.other].first + "\"}";
        }
        return "{}";
    }
    default:
        // The session maps to a name that is not in the list; an index out of range gives an empty
        // object instead.
        return op.agent < agents.size() ? "{\"" + agents[op.agent].second + "\":\"missing-agent\"}"
                                        : "{}";
    }
}

} // namespace hook_chain::history
