#include "hook_output.hpp"

#include <nlohmann/json.hpp>

namespace vesk {
namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd"; // U+FFFD

bool continuation(unsigned char c) {
    return (c & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (first byte >= 0x80), or
// 0 when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length(std::string_view text) {
    auto at = [&](std::size_t i) -> unsigned char {
        return i < text.size() ? static_cast<unsigned char>(text[i])
                               : static_cast<unsigned char>(0);
    };
    const unsigned char c = at(0);
    if (c >= 0xc2 && c <= 0xdf) {
        return continuation(at(1)) ? 2 : 0;
    }
    if (c >= 0xe0 && c <= 0xef) {
        const unsigned char low = c == 0xe0 ? 0xa0 : 0x80;
        const unsigned char high = c == 0xed ? 0x9f : 0xbf;
        return at(1) >= low && at(1) <= high && continuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        const unsigned char low = c == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = c == 0xf4 ? 0x8f : 0xbf;
        return at(1) >= low && at(1) <= high && continuation(at(2)) && continuation(at(3)) ? 4 : 0;
    }
    return 0;
}

void append_xml(std::string& out, std::string_view text, bool attribute) {
    std::size_t run = 0; // start of the bytes copied as they are
    std::size_t i = 0;
    auto flush = [&] { out.append(text.data() + run, i - run); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view stand_in;
        std::size_t length = 1;
        char picture[3] = {'\xe2', '\x90', '\0'};
        if (c >= 0x80) {
            length = utf8_length(text.substr(i));
            if (length == 0) {
                stand_in = replacement;
                length = 1;
            } else if (length == 3 && c == 0xef && text[i + 1] == '\xbf' &&
                       (text[i + 2] == '\xbe' || text[i + 2] == '\xbf')) {
                stand_in = replacement; // U+FFFE, U+FFFF
            } else {
                i += length;
                continue;
            }
        } else if (c == '&') {
            stand_in = "&amp;";
        } else if (c == '<') {
            stand_in = "&lt;";
        } else if (c == '>') {
            stand_in = "&gt;";
        } else if (c == '\r') {
            stand_in = "&#13;";
        } else if (attribute && c == '"') {
            stand_in = "&quot;";
        } else if (attribute && c == '\t') {
            stand_in = "&#9;";
        } else if (attribute && c == '\n') {
            stand_in = "&#10;";
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            picture[2] = static_cast<char>(0x80 + c); // U+2400 + c
            stand_in = std::string_view(picture, 3);
        } else {
            ++i;
            continue;
        }
        flush();
        out += stand_in;
        i += length;
        run = i;
    }
    flush();
}

// Appends `text`, valid UTF-8, as the inside of a JSON string.
void append_json(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            // The XML representation leaves no other control character; kept for safety.
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
        }
    }
    out.append(text.data() + run, text.size() - run);
}

std::string message_element(std::string_view sender, std::string_view body) {
    std::string xml;
    xml.reserve(sender.size() + body.size() + 32);
    xml += "<message from=\"";
    append_xml(xml, sender, /*attribute=*/true);
    xml += "\">";
    append_xml(xml, body, /*attribute=*/false);
    xml += "</message>";
    return xml;
}

std::string root_open(std::size_t waiting) {
    if (waiting == 0) {
        return "<vesk_messages>";
    }
    return "<vesk_messages waiting=\"" + std::to_string(waiting) + "\">";
}

constexpr std::string_view root_close = "</vesk_messages>";

std::string line_start(std::string_view event) {
    return R"({"hookSpecificOutput":{"hookEventName":)" +
           nlohmann::json(std::string(event))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"additionalContext":")";
}

constexpr std::string_view line_end = "\"}}\n";

} // namespace

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_xml(out, text, false);
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_xml(out, text, true);
    return out;
}

output_batch::output_batch(std::string_view event, std::size_t budget)
    : event_(event), budget_(budget) {
    // The frame around the messages, with the longest notice it could carry.
    std::string frame_text = root_open(static_cast<std::size_t>(-1));
    frame_text += root_close;
    std::string frame;
    append_json(frame, frame_text);
    frame_size_ = line_start(event_).size() + frame.size() + line_end.size();
}

bool output_batch::try_add(std::string_view sender, std::string_view body) {
    const std::string element = message_element(sender, body);
    const std::size_t before = context_.size();
    append_json(context_, element);
    if (count_ > 0) {
        if (frame_size_ + context_.size() > budget_) {
            context_.resize(before);
            return false;
        }
    }
    ++count_;
    return true;
}

std::string output_batch::line() const {
    std::string out = line_start(event_);
    append_json(out, root_open(waiting));
    out += context_;
    append_json(out, root_close);
    out += line_end;
    return out;
}

std::string render_messages(std::span<const message> messages, std::size_t waiting) {
    std::string xml = root_open(waiting);
    for (const auto& m : messages) {
        xml += message_element(m.sender, m.body);
    }
    xml += root_close;
    return xml;
}

std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting) {
    output_batch batch(event, static_cast<std::size_t>(-1));
    for (const auto& m : messages) {
        batch.try_add(m.sender, m.body);
    }
    batch.waiting = waiting;
    return batch.line();
}

} // namespace vesk
