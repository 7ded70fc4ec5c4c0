// hook-check's standard output as the hook host reads it: one JSON object, parsed strictly,
// whose additionalContext is an XML document holding one element per message. Owns the record
// of what a host and an agent would see; throws `host_output_error` when a host could not read
// the output at all.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

class host_output_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One child element of the wrapper, with every place a sender or a body may be spelt: the
// tool chooses the element and attribute names.
struct host_message {
    std::string element;
    std::vector<std::string> attributes; // attribute values, in document order
    std::string text;                    // the element's own character data
    std::vector<std::string> parts;      // the whole text of each child element
};

struct host_output {
    bool blank = true; // the tool printed only white space
    std::string event; // hookSpecificOutput.hookEventName
    std::string root;  // the context's root element
    std::string stray; // non-blank text directly inside the root, outside any message
    std::vector<host_message> messages;
};

// Empty when `text` is blank or exactly one JSON object, parsed strictly; else the reason.
std::string json_object_problem(std::string_view text);

// Parses `stdout_text` the way a host does. Blank output is a valid answer with no messages.
// Anything else must be exactly one JSON object (raw control characters in strings are
// errors) with a string hookSpecificOutput.hookEventName and a string additionalContext that
// is well-formed XML. The root's name is recorded, not checked: the caller says what it wants.
host_output parse_host_output(std::string_view stdout_text);

// True when `found` spells `sent`: exactly, or with only white space added around it, as a
// pretty-printing writer may do.
bool same_text(std::string_view found, std::string_view sent);

// The message that carries `body` as its own text or as the text of a child element, and
// `sender` as an attribute value or a child element's text; null when none does.
const host_message* find_message(const host_output& output, std::string_view sender,
                                 std::string_view body);

// `text` as a JSON string literal: tabs, line breaks and quotes stay visible in a failure text.
std::string json_quoted(std::string_view text);

// True when `m` carries `body` as its own text or as the text of a child element.
bool carries(const host_message& m, std::string_view body);

// The message that carries `body`, whoever it names as its sender; null when none does.
const host_message* find_body(const host_output& output, std::string_view body);

// The parsed messages, one per line, for failure texts.
std::string describe(const host_output& output);

} // namespace hook_chain
