// The line a hook prints for the host: handed-over messages wrapped in <vesk_messages> inside
// the host's hookSpecificOutput object. Owns the XML representation that keeps every body inside
// its own <message> element and every character readable by an XML parser, the JSON encoding of
// the whole line, the budget of one check (counted in bytes of that line) and the bound no line
// passes, with the cut form of a message larger than that. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view default_hook_event = "UserPromptSubmit";

// At most this many bytes of output line (markup, escapes and the JSON around them included)
// go to the host in one hook-check when it carries several messages; the rest waits for the
// next. A host shows the output to the agent as one piece of context, and a backlog of hundreds
// of MiB in one line helps nobody. A single message larger than this goes alone.
inline constexpr std::size_t check_budget_bytes = 1024 * 1024;

// No output line is longer than this, whatever waits. Every message deliver takes fits in it
// whole: a body of 1 MiB each of whose bytes takes five in the line, and a sender as long as a
// command line allows. A larger one, which only another writer can queue, goes alone and cut:
// the beginning of its body and a notice saying how long it is and where it is kept whole.
inline constexpr std::size_t check_output_limit = 8 * 1024 * 1024;

// The most of its sender a cut message shows.
inline constexpr std::size_t cut_sender_limit = 4096;

struct message {
    std::string sender;
    std::string body;
};

// One message as a source has it: the sender and the body may be only the beginnings of
// larger ones.
struct message_text {
    std::string_view sender;
    std::string_view body;
    std::size_t sender_size = 0; // the whole sender's size, at least sender.size()
    std::size_t body_size = 0;   // the whole body's size, at least body.size()
    std::string_view kept_at;    // where the whole message stays, for the notice of a cut
};

// Text as XML character data: &, < and > as entities and CR as &#13; (a parser would turn a
// bare CR LF into LF). Characters XML 1.0 cannot carry at all become visible stand-ins: C0
// controls other than TAB, LF and CR the Control Pictures character U+2400 + code (ESC shows as
// U+241B), U+FFFE and U+FFFF as U+FFFD, and each maximal subpart that is not UTF-8 as U+FFFD.
std::string xml_text(std::string_view text);

// Text as an XML attribute value: as xml_text, and also " as &quot; and TAB and LF as &#9; and
// &#10;, which an attribute would otherwise fold into spaces.
std::string xml_escape(std::string_view text);

// What one check hands over, rendered as it goes so that the budget counts what is printed,
// and what it leaves for later checks.
class output_batch {
public:
    explicit output_batch(std::string_view event, std::size_t budget = check_budget_bytes,
                          std::size_t limit = check_output_limit);

    enum class added : unsigned char {
        whole,
        cut,     // the first message, larger than the limit: its beginning and a notice
        no_room, // left out: the batch is as it was
    };
    // Adds the message if the line stays within the budget with it; the first message always
    // goes, whole when it fits the limit, else cut.
    added add(const message_text& m);
    // The same for a whole message; false when there was no room.
    bool try_add(std::string_view sender, std::string_view body);

    bool empty() const noexcept { return count_ == 0; }
    std::size_t size() const noexcept { return count_; }
    // The output line, ending in a line feed.
    std::string line() const;

    std::size_t waiting = 0; // messages left for a later check by the budget
    bool unreadable = false; // a source that could not be read may still hold messages

private:
    void add_cut(const message_text& m);

    std::string event_;
    std::size_t budget_;
    std::size_t limit_;
    std::size_t frame_size_ = 0; // the line without its messages
    std::string context_;        // the message elements, JSON-escaped
    std::size_t count_ = 0;
    bool cut_ = false; // the first message went cut, and so alone
};

// <vesk_messages><message from="S">B</message>...</vesk_messages>; when `waiting` messages are
// left for later checks, the root says so: <vesk_messages waiting="N">.
std::string render_messages(std::span<const message> messages, std::size_t waiting = 0);

// One compact JSON line, ending in a line feed.
std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting = 0);

} // namespace vesk
