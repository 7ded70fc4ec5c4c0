#include "hook_output.hpp"

#include <nlohmann/json.hpp>

namespace vesk {

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string render_messages(std::span<const message> messages, std::size_t waiting) {
    std::size_t size = 32;
    for (const auto& m : messages) {
        size += m.sender.size() + m.body.size() + 32;
    }
    std::string xml;
    xml.reserve(size);
    xml += "<vesk_messages>";
    for (const auto& m : messages) {
        xml += "<message from=\"";
        xml += xml_escape(m.sender);
        xml += "\">";
        xml += xml_escape(m.body);
        xml += "</message>";
    }
    if (waiting > 0) {
        const auto n = std::to_string(waiting);
        xml += "<waiting count=\"" + n + "\">" + n +
               (waiting == 1 ? " more message waits" : " more messages wait") +
               " and will come with the next prompt.</waiting>";
    }
    xml += "</vesk_messages>";
    return xml;
}

std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting) {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["hookEventName"] = std::string(event);
    inner["additionalContext"] = render_messages(messages, waiting);
    nlohmann::ordered_json outer = nlohmann::ordered_json::object();
    outer["hookSpecificOutput"] = std::move(inner);
    return outer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace vesk
