/*
 * Reads the tool's output the way a host would and says what is wrong with it. The text must be
 * one JSON object; the string in its additionalContext is then parsed as XML by expat, whose
 * callbacks fill a host_output. Output that cannot be read throws host_output_error, whereas
 * output that is readable but badly shaped is returned and left for shape_problem to judge. A
 * separate conversion works out how a sent text should look after that journey, so that tests can
 * compare it with the parsed messages. Blank output is a valid result throughout.
 */
#include "host_output.hpp"

#include "text.hpp"

#include <expat.h>
#include <memory>
#include <nlohmann/json.hpp>

namespace hook_chain {
namespace {

// True for an empty text as well. The four characters are the ones XML counts as white space.
bool is_space(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Collects the wrapper's children while expat walks the document. `depth` counts the elements
// open around the current event: 1 inside the root, 2 inside a message, 3 and more inside
// elements nested in it.
struct parser_walk {
    host_output* out = nullptr;
    int depth = 0;
    // Gathers the text directly inside the root, including the line breaks between messages;
    // parse_context passes it on if more than white space is left.
    std::string stray;

    static xml_attributes pairs(const XML_Char** attributes) {
        xml_attributes all;
        // Expat hands over names and values in turn, ended by a null pointer, hence the step of
        // two.
        for (const XML_Char** a = attributes; *a != nullptr; a += 2) {
            all.emplace_back(a[0], a[1]);
        }
        return all;
    }
    // Depth is read before it is raised. For a root holding a message that holds <b>, the three
    // calls see 0, 1 and 2 and fill the root, a new message and that message's children. Elements
    // nested deeper also land in the children of the last message, as one flat list.
    static void start(void* self, const XML_Char* name, const XML_Char** attributes) {
        auto& walk = *static_cast<parser_walk*>(self);
        if (walk.depth == 0) {
            walk.out->root = name;
            walk.out->root_attributes = pairs(attributes);
        } else if (walk.depth == 1) {
            host_message message;
            message.element = name;
            message.attributes = pairs(attributes);
            walk.out->messages.push_back(std::move(message));
        } else {
            walk.out->messages.back().children.emplace_back(name);
        }
        ++walk.depth;
    }
    static void end(void* self, const XML_Char*) { --static_cast<parser_walk*>(self)->depth; }
    // Keeps the first find. Parsing goes on, because such markup is well-formed XML and it is
    // shape_problem that objects to it.
    void refuse(std::string markup) {
        if (out->refused_markup.empty()) {
            out->refused_markup = std::move(markup);
        }
    }
    static void doctype(void* self, const XML_Char* name, const XML_Char*, const XML_Char*, int) {
        static_cast<parser_walk*>(self)->refuse("<!DOCTYPE " + std::string(name) + " ...>");
    }
    static void comment(void* self, const XML_Char* data) {
        static_cast<parser_walk*>(self)->refuse("<!--" + std::string(data) + "-->");
    }
    static void instruction(void* self, const XML_Char* target, const XML_Char* data) {
        static_cast<parser_walk*>(self)->refuse("<?" + std::string(target) + " " +
                                                std::string(data) + "?>");
    }
    // Expat may deliver one stretch of text in several pieces, for instance around a line break or
    // an entity, so pieces are appended. They are not null-terminated, which is why the size is
    // needed. Text inside nested elements joins the text of the message around them.
    static void text(void* self, const XML_Char* data, int size) {
        auto& walk = *static_cast<parser_walk*>(self);
        const std::string_view piece(data, static_cast<std::size_t>(size));
        if (walk.depth == 1) {
            walk.stray.append(piece);
        } else if (walk.depth >= 2) {
            walk.out->messages.back().text.append(piece);
        }
    }
};

// XML_Parser is itself a pointer to XML_ParserStruct, so a unique_ptr over the struct can own the
// parser and free it when parse_context throws.
struct parser_free {
    void operator()(XML_Parser parser) const noexcept { XML_ParserFree(parser); }
};

void parse_context(const std::string& xml, host_output& out) {
    // The encoding given here takes precedence over one declared in the document.
    std::unique_ptr<XML_ParserStruct, parser_free> parser(XML_ParserCreate("UTF-8"));
    if (!parser) {
        throw std::bad_alloc();
    }
    parser_walk walk;
    walk.out = &out;
    // The callbacks are static and get this pointer as `self`, so `walk` has to live until parsing
    // is done.
    XML_SetUserData(parser.get(), &walk);
    XML_SetElementHandler(parser.get(), parser_walk::start, parser_walk::end);
    XML_SetCharacterDataHandler(parser.get(), parser_walk::text);
    XML_SetStartDoctypeDeclHandler(parser.get(), parser_walk::doctype);
    XML_SetCommentHandler(parser.get(), parser_walk::comment);
    XML_SetProcessingInstructionHandler(parser.get(), parser_walk::instruction);
    // XML_TRUE marks this as the whole document, which makes an element left open at the end an
    // error.
    if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        throw host_output_error(
            "additionalContext is not well-formed XML (" +
            std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser.get())) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(parser.get())) + ")");
    }
    // White space between messages is layout and is dropped; with one other character present the
    // whole text is kept, white space included.
    if (!is_space(walk.stray)) {
        out.stray = walk.stray;
    }
}

} // namespace

std::string json_quoted(std::string_view text) {
    // Invalid UTF-8 is replaced instead of throwing, since the texts quoted in a report may be the
    // broken ones. Line breaks come out escaped, which keeps the result on one line.
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Strict: one value and nothing after it but white space, no comments.
nlohmann::json parse_object(std::string_view text) {
    // Lenient parsers skip a byte order mark; strict ones, as RFC 8259 lets them, refuse it.
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw host_output_error("a UTF-8 byte order mark before the JSON, which a strict host "
                                "refuses");
    }
    nlohmann::json json;
    try {
        // With its default settings the library rejects comments and trailing text, and its
        // exception is translated so that callers have one error type to catch.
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

// Empty means no problem, and blank text counts as none. Only the outer object is checked, not its
// members.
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
    // Set before parsing; what follows either fills the result or throws.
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

// A missing attribute gives nullopt, while from="" gives an empty string. Expat refuses repeated
// attributes, so there is at most one to find.
std::optional<std::string> host_message::sender() const {
    for (const auto& [name, value] : attributes) {
        if (name == "from") {
            return value;
        }
    }
    return std::nullopt;
}

// Returns the first problem found, or an empty string. The root comes first, because the later
// messages take it to be vesk_messages. A right root without any messages passes.
std::string shape_problem(const host_output& output) {
    if (output.blank) {
        return {};
    }
    if (output.root != "vesk_messages") {
        return "the root element is <" + output.root + ">, not <vesk_messages>";
    }
    if (!output.refused_markup.empty()) {
        return "markup a strict host refuses, " + json_quoted(output.refused_markup) +
               " (only white space and message elements go inside <vesk_messages>)";
    }
    if (!output.stray.empty()) {
        return "text outside any message, directly inside <vesk_messages>: " +
               json_quoted(output.stray);
    }
    for (std::size_t i = 0; i < output.messages.size(); ++i) {
        const host_message& m = output.messages[i];
        const std::string which = "child element " + std::to_string(i + 1) + " <" + m.element + ">";
        if (m.element != "message") {
            return which + " is not a <message> (every child element of the root is one message)";
        }
        if (!m.sender()) {
            return which + " has no from attribute";
        }
        // The sender is known to be present here, so another name means a surplus attribute.
        for (const auto& [name, value] : m.attributes) {
            if (name != "from") {
                return which + " has an attribute other than from: " + name + "=" +
                       json_quoted(value);
            }
        }
        if (!m.children.empty()) {
            return which + " holds an element <" + m.children.front() + "> (a body is text only)";
        }
    }
    return {};
}

std::string as_host_reads(std::string_view sent) {
    // Comes first so that the loop below works on the repaired text and not on the raw bytes.
    const std::string text = utf8_lossy(sent);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Tab, line feed and carriage return are the control characters XML 1.0 allows, so they
        // pass unchanged.
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
            // U+2400 + code in UTF-8: E2 90 80+code.
            out += "\xE2\x90";
            // Escape, 0x1B, gives 0x80 + 0x1B = 0x9B, so the three bytes are E2 90 9B, which is
            // U+241B.
            out += static_cast<char>(0x80 + byte);
        } else if (byte == 0xEF && text.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < text.size() &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            out += "\xEF\xBF\xBD"; // U+FFFE and U+FFFF are no characters of XML
            // Skips the two remaining bytes of the character; the loop's own step passes the
            // first.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns the first match or null. The pointer leads into the caller's messages and is good as
// long as they are.
const host_message* find_message(std::span<const host_message> messages, std::string_view sender,
                                 std::string_view body) {
    for (const auto& m : messages) {
        // An absent sender compares unequal to any string, so a message without a from attribute
        // is not found even when an empty sender is asked for.
        if (m.text == body && m.sender() == sender) {
            return &m;
        }
    }
    return nullptr;
}

// Ignores the sender, so with equal bodies from two senders the earlier message is returned.
const host_message* find_body(std::span<const host_message> messages, std::string_view body) {
    for (const auto& m : messages) {
        if (m.text == body) {
            return &m;
        }
    }
    return nullptr;
}

namespace {

// Long texts shown by their start and their size, so that a 500 KiB body does not bury the rest.
std::string shown(std::string_view text) {
    constexpr std::size_t limit = 200;
    // A text of exactly 200 bytes is still shown whole.
    if (text.size() <= limit) {
        return json_quoted(text);
    }
    return json_quoted(clip(text, limit));
}

} // namespace

// Makes no judgement on the shape, so it can also print output that shape_problem rejects. The
// first line sums up the root and each message follows on its own line, with the names of its
// nested elements after the text.
std::string describe(const host_output& output) {
    if (output.blank) {
        return "(blank output)";
    }
    std::string text = "event " + json_quoted(output.event) + ", root <" + output.root;
    for (const auto& [name, value] : output.root_attributes) {
        text += " " + name + "=" + json_quoted(value);
    }
    text += ">, " + std::to_string(output.messages.size()) + " child element" +
            (output.messages.size() == 1 ? "" : "s");
    if (!output.stray.empty()) {
        text += ", text outside any message " + shown(output.stray);
    }
    for (const auto& m : output.messages) {
        text += "\n    <" + m.element;
        for (const auto& [name, value] : m.attributes) {
            text += " " + name + "=" + shown(value);
        }
        text += "> " + shown(m.text);
        for (const auto& child : m.children) {
            text += " <" + child + ">";
        }
    }
    return text;
}

} // namespace hook_chain
