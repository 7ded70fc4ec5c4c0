// The line a hook prints for the host: drained messages wrapped in <vesk_messages> inside the
// host's hookSpecificOutput object. Owns the XML escaping that keeps every body inside its own
// <message> element, and the JSON encoding of the whole line. Throws only std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view default_hook_event = "UserPromptSubmit";

struct message {
    std::string sender;
    std::string body;
};

// At most this much message text (senders and bodies, before escaping) goes into one
// hook-check's output; the rest waits for the next. A host shows the output to the agent as one
// piece of context, and a backlog of hundreds of MiB in one line helps nobody. A single message
// larger than this goes alone.
inline constexpr std::size_t check_budget_bytes = 1024 * 1024;

// What one check hands over, and what it leaves for later checks.
struct output_batch {
    std::vector<message> messages;
    std::size_t used = 0;    // bytes of sender and body text taken
    std::size_t waiting = 0; // messages left for a later check by the budget
    bool unreadable = false; // a source that could not be read may still hold messages

    // Whether a message of `size` bytes still fits the budget (the first always does).
    bool fits(std::size_t size) const {
        return messages.empty() || size <= check_budget_bytes - std::min(used, check_budget_bytes);
    }
    void add(std::string sender, std::string body) {
        used += sender.size() + body.size();
        messages.push_back({std::move(sender), std::move(body)});
    }
};

// Escapes &, <, > and ", so text can be neither markup nor end an attribute value.
std::string xml_escape(std::string_view text);

// <vesk_messages><message from="S">B</message>...</vesk_messages>; when `waiting` messages are
// left for later checks, a last <waiting count="N">...</waiting> element says so.
std::string render_messages(std::span<const message> messages, std::size_t waiting = 0);

// One compact JSON line, ending in a line feed. Bytes that are not UTF-8 become U+FFFD, since
// JSON cannot carry them and the host would reject the whole line.
std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting = 0);

} // namespace vesk
