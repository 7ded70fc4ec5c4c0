#include "host_output.hpp"

#include "text.hpp"

#include <algorithm>
#include <expat.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace hook_chain {
namespace {

bool is_space(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Collects the wrapper's children while expat walks the document. `depth` counts the elements
// open around the current event: 1 inside the root, 2 inside a message, 3 and more in its parts.
struct parser_walk {
    host_output* out = nullptr;
    int depth = 0;
    std::string stray;

    static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
        auto& walk = *static_cast<parser_walk*>(self);
        if (walk.depth == 0) {
            walk.out->root = name;
        } else if (walk.depth == 1) {
            host_message message;
            message.element = name;
            for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
                message.attributes.emplace_back(a[1]);
            }
            walk.out->messages.push_back(std::move(message));
        } else if (walk.depth == 2) {
            walk.out->messages.back().parts.emplace_back();
        }
        ++walk.depth;
    }
    static void end(void* self, const XML_Char*) { --static_cast<parser_walk*>(self)->depth; }
    static void text(void* self, const XML_Char* data, int size) {
        auto& walk = *static_cast<parser_walk*>(self);
        const std::string_view piece(data, static_cast<std::size_t>(size));
        if (walk.depth == 1) {
            walk.stray.append(piece);
        } else if (walk.depth == 2) {
            walk.out->messages.back().text.append(piece);
        } else if (walk.depth > 2) {
            walk.out->messages.back().parts.back().append(piece);
        }
    }
};

struct parser_free {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

void parse_context(const std::string& xml, host_output& out) {
    std::unique_ptr<XML_ParserStruct, parser_free> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        throw std::bad_alloc();
    }
    parser_walk walk;
    walk.out = &out;
    XML_SetUserData(parser.get(), &walk);
    XML_SetElementHandler(parser.get(), parser_walk::start, parser_walk::end);
    XML_SetCharacterDataHandler(parser.get(), parser_walk::text);
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        throw host_output_error(
            "additionalContext is not well-formed XML (" +
            std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(parser.get())) + ")");
    }
    if (!is_space(walk.stray)) {
        out.stray = walk.stray;
    }
}

} // namespace

std::string json_quoted(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Strict: one value and nothing after it but white space, no comments.
nlohmann::json parse_object(std::string_view text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        throw host_output_error("not one JSON value: " + std::string(error.what()));
    }
    if (!json.is_object()) {
        throw host_output_error("the JSON value is a " + std::string(json.type_name()) +
                                ", not an object");
    }
    return json;
}

} // namespace

std::string json_object_problem(std::string_view text) {
    if (is_blank(text)) {
        return {};
    }
    try {
        parse_object(text);
    } catch (const host_output_error& error) {
        return error.what();
    }
    return {};
}

host_output parse_host_output(std::string_view stdout_text) {
    host_output out;
    if (is_blank(stdout_text)) {
        return out;
    }
    out.blank = false;
    const nlohmann::json json = parse_object(stdout_text);
    const auto specific = json.find("hookSpecificOutput");
    if (specific == json.end() || !specific->is_object()) {
        throw host_output_error("no hookSpecificOutput object");
    }
    const auto event = specific->find("hookEventName");
    if (event == specific->end() || !event->is_string()) {
        throw host_output_error("hookSpecificOutput has no string hookEventName");
    }
    out.event = event->get<std::string>();
    const auto context = specific->find("additionalContext");
    if (context == specific->end() || !context->is_string()) {
        throw host_output_error("hookSpecificOutput has no string additionalContext");
    }
    parse_context(context->get<std::string>(), out);
    return out;
}

bool same_text(std::string_view found, std::string_view sent) {
    if (sent.empty()) {
        return is_space(found);
    }
    for (auto at = found.find(sent); at != std::string_view::npos; at = found.find(sent, at + 1)) {
        if (is_space(found.substr(0, at)) && is_space(found.substr(at + sent.size()))) {
            return true;
        }
    }
    return false;
}

bool carries(const host_message& m, std::string_view body) {
    return same_text(m.text, body) ||
           std::any_of(m.parts.begin(), m.parts.end(),
                       [&](const std::string& part) { return same_text(part, body); });
}

const host_message* find_body(const host_output& output, std::string_view body) {
    for (const auto& m : output.messages) {
        if (carries(m, body)) {
            return &m;
        }
    }
    return nullptr;
}

const host_message* find_message(const host_output& output, std::string_view sender,
                                 std::string_view body) {
    for (const auto& m : output.messages) {
        const bool has_sender =
            std::find(m.attributes.begin(), m.attributes.end(), sender) != m.attributes.end() ||
            std::any_of(m.parts.begin(), m.parts.end(),
                        [&](const std::string& part) { return same_text(part, sender); });
        if (carries(m, body) && has_sender) {
            return &m;
        }
    }
    return nullptr;
}

std::string describe(const host_output& output) {
    if (output.blank) {
        return "(blank output)";
    }
    std::string text = "event " + json_quoted(output.event) + ", root <" + output.root + ">, " +
                       std::to_string(output.messages.size()) + " message element" +
                       (output.messages.size() == 1 ? "" : "s");
    if (!output.stray.empty()) {
        text += ", text outside any message " + json_quoted(output.stray);
    }
    for (const auto& m : output.messages) {
        text += "\n    <" + m.element + ">";
        for (const auto& a : m.attributes) {
            text += " attribute " + json_quoted(a);
        }
        if (!is_space(m.text)) {
            text += " text " + json_quoted(m.text);
        }
        for (const auto& p : m.parts) {
            text += " part " + json_quoted(p);
        }
    }
    return text;
}

} // namespace hook_chain
