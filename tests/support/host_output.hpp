// hook-check's standard output as the hook host reads it: one JSON object, parsed strictly,
// whose additionalContext is an XML document, the vesk_messages wrapper. Owns the record of
// what a host and an agent would see and the rules of its shape; throws `host_output_error`
// when a host could not read the output at all.
#pragma once

#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hook_chain {

class host_output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using xml_attributes = std::vector<std::pair<std::string, std::string>>; // in document order

// One child element of the wrapper as a parser gives it back. A message is
// `<message from="SENDER">BODY</message>`; anything else is recorded as it is, for
// shape_problem to name.
struct host_message {
    std::string element;
    xml_attributes attributes;
    std::string text;                  // the element's character data, its own and nested
    std::vector<std::string> children; // names of elements nested inside it

    // The value of the `from` attribute; none when the element has no such attribute.
    std::optional<std::string> sender() const;
};

struct host_output {
    bool blank = true; // the tool printed only white space
    std::string event; // hookSpecificOutput.hookEventName
    std::string root;  // the context's root element
    xml_attributes root_attributes;
    std::string stray; // non-blank text directly inside the root, outside any message
    // Markup a strict host refuses beside the messages: a document type declaration, a comment
    // or a processing instruction, as "<!DOCTYPE ...", "<!--...-->", "<?...?>"; empty when none.
    std::string refused_markup;
    std::vector<host_message> messages; // every child element of the root, in order
};

// Empty when `text` is blank or exactly one JSON object, parsed strictly; else the reason.
std::string json_object_problem(std::string_view text);

// Parses `stdout_text` the way a host does. Blank output is a valid answer with no messages.
// Anything else must be exactly one JSON object (raw control characters in strings and a
// byte order mark before it are errors) with a string hookSpecificOutput.hookEventName and a string
// additionalContext that is well-formed XML. The shape inside is recorded, not judged: see
// shape_problem.
host_output parse_host_output(std::string_view stdout_text);

// Empty when the wrapper has the shape a host counts messages by, else what is wrong: the root
// is vesk_messages (its attributes are the tool's), the document holds no document type
// declaration, comment or processing instruction, nothing but white space and elements lies
// directly inside it, and every child element is a `message` whose one attribute is `from` and
// which holds text only. A blank output has no wrapper and no problem.
std::string shape_problem(const host_output& output);

// What a host parsing the output reads back for `sent`, as a sender or a body: characters XML
// cannot carry are mapped (U+0000-U+0008, U+000B, U+000C, U+000E-U+001F to the Control
// Pictures U+2400 + code; U+FFFE and U+FFFF to U+FFFD; each maximal invalid UTF-8 sequence to
// U+FFFD), everything else is unchanged.
std::string as_host_reads(std::string_view sent);

// The first of `messages` (one output's, or what several checks handed over) from `sender` whose
// body is `body`, compared exactly; null when none is.
const host_message* find_message(std::span<const host_message> messages, std::string_view sender,
                                 std::string_view body);

// The first of `messages` whose body is exactly `body`, whoever sent it; null when none is.
const host_message* find_body(std::span<const host_message> messages, std::string_view body);

// `text` as a JSON string literal: tabs, line breaks and quotes stay visible in a failure text.
std::string json_quoted(std::string_view text);

// The parsed wrapper and its messages, one per line, for failure texts; bodies longer than a
// line are cut, with their size.
std::string describe(const host_output& output);

} // namespace hook_chain
