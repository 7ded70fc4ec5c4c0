// Reads a hook's additionalContext back as a host does, with a real XML parser (expat): the
// attributes of the <vesk_messages> root and each <message> child's sender and body. Throws
// std::runtime_error, with expat's reason, when the text is not well-formed XML or holds
// anything but messages inside the root.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_test {

struct xml_message {
    std::string sender;
    std::string body;
    bool operator==(const xml_message&) const = default;
};

struct parsed_context {
    std::map<std::string, std::string> root_attributes;
    std::vector<xml_message> messages;
};

parsed_context parse_context(std::string_view context);

} // namespace vesk_test
