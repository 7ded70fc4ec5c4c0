/*
 * Reads hook-check's JSON into a check_output and renders messages back into the same nested form,
 * an XML document inside a JSON string. Reading goes from read_check_output through the JSON
 * parser to context_reader, whose expat callbacks fill the caller's structure as elements open and
 * close. Writing runs the other way in contract_output: sender and body are mapped and escaped,
 * wrap adds the root, and compact_output puts the result into JSON. wrap and compact_output do no
 * XML escaping, so it has to be done before them.
 */
#include "hook_output.hpp"

#include "io.hpp"

#include <expat.h>
#include <memory>
#include <stdexcept>

namespace variant {

namespace {

// Collects the root's waiting attribute and the text and sender of each <message> child.
class context_reader {
public:
    void read(const std::string& xml, check_output& into) {
        const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
            XML_ParserCreate("UTF-8"), &XML_ParserFree);
        if (!parser) {
            throw std::bad_alloc();
        }
        into_ = &into;
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &context_reader::on_start, &context_reader::on_end);
        XML_SetCharacterDataHandler(parser.get(), &context_reader::on_text);
        // The last argument marks this buffer as the end of the document, so an element left open
        // is an error.
        if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) ==
            XML_STATUS_ERROR) {
            throw std::runtime_error(std::string("additionalContext is not well-formed XML: ") +
                                     XML_ErrorString(XML_GetErrorCode(parser.get())));
        }
    }

private:
    static std::optional<std::string> attribute(const XML_Char** attributes,
                                                std::string_view name) {
        // Expat passes names and values alternating in one array that ends in a null pointer,
        // hence the step of two.
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            if (name == a[0]) {
                return std::string(a[1]);
            }
        }
        return std::nullopt;
    }

    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto& self = *static_cast<context_reader*>(data);
        // Counted up before the tests here and down after the test in on_end, so both see the same
        // depth for one element: 1 for the root, 2 for its children.
        ++self.depth_;
        if (self.depth_ == 1) {
            self.into_->waiting = attribute(attributes, "waiting");
        } else if (self.depth_ == 2 && std::string_view(name) == "message") {
            // A missing sender becomes an empty string, while a missing waiting attribute stays
            // nullopt.
            self.current_ = message{attribute(attributes, "from").value_or(""), ""};
            self.child_seen_ = false;
        } else if (self.depth_ == 3) {
            self.child_seen_ = true; // a message's text is what comes before its first child
        }
    }

    static void on_end(void* data, const XML_Char*) {
        auto& self = *static_cast<context_reader*>(data);
        if (self.depth_ == 2 && self.current_) {
            self.into_->messages.push_back(std::move(*self.current_));
            self.current_.reset();
        }
        --self.depth_;
    }

    static void on_text(void* data, const XML_Char* text, int length) {
        auto& self = *static_cast<context_reader*>(data);
        if (self.depth_ == 2 && self.current_ && !self.child_seen_) {
            // Expat may split one run of text over several calls, so each piece is appended. With
            // text a, a child element holding c, then text d, the body is "a": c arrives at depth
            // 3, and d after child_seen_ is set.
            self.current_->body.append(text, static_cast<std::size_t>(length));
        }
    }

    check_output* into_ = nullptr;
    // Back at 0 only after a complete parse, so each document needs a new reader, as
    // read_check_output makes.
    int depth_ = 0;
    std::optional<message> current_;
    bool child_seen_ = false;
};

// Maps what XML 1.0 cannot carry to what a host reads: C0 controls but TAB, LF and CR to their
// Control Pictures, U+FFFE and U+FFFF to U+FFFD.
std::string host_reads(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xE2\x90";
            // The last UTF-8 byte of U+2400 plus c: 0x01 becomes E2 90 81, which is U+2401.
            out += static_cast<char>(0x80 + c);
        } else if (text.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                   text.compare(i, 3, "\xEF\xBF\xBF") == 0) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

check_output read_check_output(std::string_view text) {
    check_output output;
    const auto json = nlohmann::ordered_json::parse(text);
    output.specific = json.at("hookSpecificOutput");
    output.event = output.specific.at("hookEventName").get<std::string>();
    context_reader().read(output.specific.at("additionalContext").get<std::string>(), output);
    return output;
}

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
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
        case '\r':
            out += "&#13;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string xml_attribute(std::string_view text) {
    std::string out;
    // xml_text has to run first: a quote already turned into a reference would get its ampersand
    // escaped again. CR is a reference by now, so it needs no case here.
    for (const char c : xml_text(text)) {
        switch (c) {
        case '"':
            out += "&quot;";
            break;
        case '\t':
            out += "&#9;";
            break;
        case '\n':
            out += "&#10;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string compact_output(const std::string& event, const std::string& context) {
    nlohmann::ordered_json inner;
    // ordered_json keeps the order of insertion, so these assignments fix the order of the members
    // in the output.
    inner["hookEventName"] = event;
    inner["additionalContext"] = context;
    nlohmann::ordered_json outer;
    outer["hookSpecificOutput"] = std::move(inner);
    return outer.dump();
}

std::string wrap(std::string_view items, const std::optional<std::string>& waiting) {
    std::string root = "<vesk_messages";
    if (waiting) {
        root += " waiting=\"" + *waiting + "\"";
    }
    return root + ">" + std::string(items) + "</vesk_messages>";
}

std::string contract_output(const std::string& event, const std::vector<message>& messages,
                            long waiting) {
    std::string items;
    for (const auto& m : messages) {
        items += "<message from=\"" + xml_attribute(host_reads(m.sender)) + "\">" +
                 xml_text(host_reads(m.body)) + "</message>";
    }
    // A count of 0 leaves the attribute out; 3 gives waiting="3".
    return compact_output(event, wrap(items, waiting != 0 ? std::optional(std::to_string(waiting))
                                                          : std::nullopt)) +
           "\n";
}

} // namespace variant

namespace variant {

bool hands_over(const nlohmann::ordered_json& event) {
    return event.is_string() &&
           (event == "UserPromptSubmit" || event == "SessionStart" || event == "PostToolUse");
}

std::optional<nlohmann::ordered_json> payload_json(std::string_view payload) {
    // The lossy decoding comes first because the parser refuses invalid UTF-8. The false argument
    // makes it return a discarded value on bad JSON instead of throwing.
    auto json = nlohmann::ordered_json::parse(utf8_lossy(payload), nullptr, false);
    if (json.is_discarded()) {
        return std::nullopt;
    }
    return json;
}

} // namespace variant
