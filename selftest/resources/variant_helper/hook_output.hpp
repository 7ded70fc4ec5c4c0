// hook-check's output as the variants read and write it: the event, the messages in the
// vesk_messages document and the backlog notice; XML escaping in the spellings a variant picks;
// and the contract's own rendering. Reading throws std::runtime_error when the output is not
// one JSON object whose context is well-formed XML.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace variant {

struct message {
    std::string sender;
    std::string body;
};

struct check_output {
    nlohmann::ordered_json specific; // the hookSpecificOutput object as it came
    std::string event;
    std::vector<message> messages;      // the <message> children of the root, in order
    std::optional<std::string> waiting; // the root's waiting attribute
};

// True when `text` holds nothing but ASCII white space (what "prints nothing" allows).
bool is_blank(std::string_view text);

// Reads vesk's hook-check output (not blank).
check_output read_check_output(std::string_view text);

// Body text: & < > escaped, CR as a reference (a parser reads a raw CR as LF).
std::string xml_text(std::string_view text);

// An attribute value: xml_text, and " TAB LF as references (a parser reads raw ones as spaces).
std::string xml_attribute(std::string_view text);

// {"hookSpecificOutput":{"hookEventName":E,"additionalContext":C}}, compact, UTF-8 as it is.
std::string compact_output(const std::string& event, const std::string& context);

// <vesk_messages[ waiting="N"]>ITEMS</vesk_messages>
std::string wrap(std::string_view items, const std::optional<std::string>& waiting);

// The output in the contract's representation, with its final line feed: characters XML cannot
// carry as their Control Pictures, CR (and in a sender TAB and LF) as references, a backlog of
// `waiting` announced on the root.
std::string contract_output(const std::string& event, const std::vector<message>& messages,
                            long waiting);

} // namespace variant

namespace variant {

// True for the events whose context the host shows, the only ones that hand messages over.
bool hands_over(const nlohmann::ordered_json& event);

// The hook payload read as JSON (bytes that are not UTF-8 read as U+FFFD); nullopt when it is
// not JSON.
std::optional<nlohmann::ordered_json> payload_json(std::string_view payload);

} // namespace variant
