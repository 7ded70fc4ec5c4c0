/*
 * Parses a context string with Expat and accepts one strict shape: a vesk_messages root holding
 * message elements that contain only text. Expat calls the three handlers in document order, and
 * they share one reader_state through the user data pointer. Structural errors are stored there
 * and thrown only after parsing, so no exception crosses Expat's C code.
 */
#include "xml_reader.hpp"

#include <expat.h>
#include <memory>
#include <stdexcept>

namespace vesk_test {
namespace {

struct reader_state {
    parsed_context result;
    int depth = 0;
    std::string error;
    // Points into result.messages, so it must be cleared before another push_back can move the
    // elements.
    std::string* text = nullptr; // the body being read, when inside a <message>
};

void start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& state = *static_cast<reader_state*>(data);
    const std::string_view element = name;
    std::map<std::string, std::string> attrs;
    // Expat passes names and values alternately, ending with a null pointer.
    for (auto a = attributes; *a != nullptr; a += 2) {
        attrs[a[0]] = a[1];
    }
    // Depth counts the elements already open: the root sees 0, a message sees 1, and anything
    // nested in a message sees 2 and is rejected.
    if (state.depth == 0) {
        if (element != "vesk_messages") {
            state.error = "root element is <" + std::string(element) + ">";
        }
        state.result.root_attributes = std::move(attrs);
    } else if (state.depth == 1 && element == "message" && attrs.size() == 1 &&
               attrs.contains("from")) {
        state.result.messages.push_back({attrs["from"], {}});
        state.text = &state.result.messages.back().body;
    } else if (state.error.empty()) {
        state.error = "unexpected element <" + std::string(element) + "> at depth " +
                      std::to_string(state.depth);
    }
    ++state.depth;
}

void end(void* data, const XML_Char*) {
    auto& state = *static_cast<reader_state*>(data);
    --state.depth;
    state.text = nullptr;
}

void characters(void* data, const XML_Char* text, int size) {
    auto& state = *static_cast<reader_state*>(data);
    if (state.text != nullptr) {
        // Expat may deliver one body in several pieces, for example around an entity, so pieces
        // are appended.
        state.text->append(text, static_cast<std::size_t>(size));
    } else if (state.error.empty()) {
        // Even whitespace between two messages lands here. Only the first error is kept.
        state.error = "text outside a message";
    }
}

} // namespace

parsed_context parse_context(std::string_view context) {
    const std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"),
                                                                         XML_ParserFree);
    if (!parser) {
        throw std::runtime_error("cannot create an XML parser");
    }
    reader_state state;
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), start, end);
    XML_SetCharacterDataHandler(parser.get(), characters);
    // XML_TRUE marks this as the final input, so a truncated document fails here.
    if (XML_Parse(parser.get(), context.data(), static_cast<int>(context.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        throw std::runtime_error(std::string("additionalContext is not well-formed XML: ") +
                                 XML_ErrorString(XML_GetErrorCode(parser.get())) + " at column " +
                                 std::to_string(XML_GetCurrentColumnNumber(parser.get())));
    }
    if (!state.error.empty()) {
        throw std::runtime_error("additionalContext: " + state.error);
    }
    return std::move(state.result);
}

} // namespace vesk_test
