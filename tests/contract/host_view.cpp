/*
 * Turns hook-check runs into the messages a host would take from them. Each output passes through
 * `read_check`, which aborts the case on a bad exit or unreadable text, then `messages_in` picks
 * out the messages. `hand_over_all` repeats this until a check brings nothing new, collecting
 * messages, outputs and a readable trace. The remaining helpers compare and print message bodies.
 */
#include "host_view.hpp"

#include "support/check.hpp"

#include <algorithm>

namespace hook_chain::contract {

host_output read_check(const HookResult& r, std::source_location where) {
    check_eq(r.exit_code, 0, "hook-check should exit 0", where);
    try {
        return parse_host_output(r.stdout_text);
    } catch (const host_output_error& error) {
        fail("the host cannot read hook-check's output: " + std::string(error.what()) +
                 ", got: " + r.stdout_text,
             where);
    }
}

std::vector<host_message> messages_in(const host_output& out) {
    std::vector<host_message> found;
    for (const auto& m : out.messages) {
        if (m.element == "message" || m.sender()) {
            found.push_back(m);
        }
    }
    return found;
}

hand_over hand_over_all(const agent_handle& agent, std::size_t at_most, std::string_view event,
                        std::source_location where) {
    hand_over all;
    for (std::size_t checks = 0;; ++checks) {
        const host_output out = read_check(agent.check(event, where), where);
        std::vector<host_message> found;
        for (const auto& m : messages_in(out)) {
            // Compared with earlier checks only: two equal messages within one output are both
            // kept. Text and sender must both match, so the same text from another sender is new.
            const bool seen =
                std::any_of(all.messages.begin(), all.messages.end(), [&](const auto& s) {
                    return s.text == m.text && s.sender() == m.sender();
                });
            if (!seen) {
                found.push_back(m);
            }
        }
        // The closing check is not added to `outputs` or `shown`, even if it repeated old
        // messages.
        if (found.empty()) {
            return all;
        }
        // With `at_most` 3, three checks may bring messages and a fourth must bring none. The
        // total in the failure text leaves out what this last check brought.
        if (checks == at_most) {
            fail("hook-check still hands messages over after " + std::to_string(at_most) +
                     " checks, " + std::to_string(all.messages.size()) +
                     " messages in all; last output: " + describe(out),
                 where);
        }
        all.shown += "\n  check " + std::to_string(checks + 1) + ": " + describe(out);
        all.messages.insert(all.messages.end(), found.begin(), found.end());
        all.outputs.push_back(out);
    }
}

std::vector<std::string> bodies_of(const std::vector<host_message>& messages) {
    std::vector<std::string> bodies;
    for (const auto& m : messages) {
        bodies.push_back(m.text);
    }
    return bodies;
}

// Taken by value, so sorting leaves the caller's lists alone. Repeats count: two copies of a text
// do not equal one.
bool same_messages(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

std::string listed(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& t : texts) {
        // The cut comes before quoting, so the 80 bytes are of the raw text and escapes may make
        // the shown form longer. The dots stand outside the quotes, apart from dots in the text
        // itself.
        text += (text.empty() ? "" : ", ") +
                (t.size() > 80 ? json_quoted(t.substr(0, 80)) + "..." : json_quoted(t));
    }
    return "[" + text + "]";
}

} // namespace hook_chain::contract
