// The line a hook prints for the host: handed-over messages wrapped in <vesk_messages> inside
// the host's hookSpecificOutput object. Owns the XML representation that keeps every body inside
// its own <message> element and every character readable by an XML parser, the JSON encoding of
// the whole line, and the output budget, counted in bytes of that line. Throws only
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view default_hook_event = "UserPromptSubmit";

// At most this many bytes of output line (markup, escapes and the JSON around them included)
// go to the host in one hook-check; the rest waits for the next. A host shows the output to the
// agent as one piece of context, and a backlog of hundreds of MiB in one line helps nobody. A
// single message larger than this goes alone.
inline constexpr std::size_t check_budget_bytes = 1024 * 1024;

struct message {
    std::string sender;
    std::string body;
};

// Text as XML character data: &, < and > as entities and CR as &#13; (a parser would turn a
// bare CR LF into LF). Characters XML 1.0 cannot carry at all become visible stand-ins: C0
// controls other than TAB, LF and CR the Control Pictures character U+2400 + code (ESC shows as
// U+241B), U+FFFE and U+FFFF as U+FFFD, and bytes that are not UTF-8 as U+FFFD.
std::string xml_text(std::string_view text);

// Text as an XML attribute value: as xml_text, and also " as &quot; and TAB and LF as &#9; and
// &#10;, which an attribute would otherwise fold into spaces.
std::string xml_escape(std::string_view text);

// What one check hands over, rendered as it goes so that the budget counts what is printed,
// and what it leaves for later checks.
class output_batch {
public:
    explicit output_batch(std::string_view event, std::size_t budget = check_budget_bytes);

    // Adds the message if the output line stays within the budget with it (the first message
    // always goes); false leaves the batch as it was.
    bool try_add(std::string_view sender, std::string_view body);

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // The output line, ending in a line feed.
    std::string line() const;

    std::size_t waiting = 0; // messages left for a later check by the budget
    bool unreadable = false; // a source that could not be read may still hold messages

private:
    std::string event_;
    std::size_t budget_;
    std::size_t frame_size_ = 0; // the line without its messages
    std::string context_;        // the message elements, JSON-escaped
    std::size_t count_ = 0;
};

// <vesk_messages><message from="S">B</message>...</vesk_messages>; when `waiting` messages are
// left for later checks, the root says so: <vesk_messages waiting="N">.
std::string render_messages(std::span<const message> messages, std::size_t waiting = 0);

// One compact JSON line, ending in a line feed.
std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting = 0);

} // namespace vesk
