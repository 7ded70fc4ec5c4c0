// The line a hook prints for the host: drained messages wrapped in <vesk_messages> inside the
// host's hookSpecificOutput object. Owns the XML escaping that keeps every body inside its own
// <message> element, and the JSON encoding of the whole line. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view default_hook_event = "UserPromptSubmit";

struct message {
    std::string sender;
    std::string body;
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
