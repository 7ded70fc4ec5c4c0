// Rewrites the hook-check output of the real vesk into one variant's form. Blank output passes
// unchanged. Otherwise the output is read into its event, messages and backlog notice, and
// written again as the mode says: correct modes spell the same messages another way, faulty
// modes break one promise a host relies on.
#include "hook_output.hpp"
#include "io.hpp"
#include "modes.hpp"

#include <functional>
#include <map>
#include <stdexcept>

namespace variant {

namespace {

// Numeric character references for everything markup or white space could change.
std::string numeric(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (std::string_view("&<>\"'\t\n\r").find(c) != std::string_view::npos) {
            out += "&#" + std::to_string(static_cast<int>(c)) + ";";
        } else {
            out += c;
        }
    }
    return out;
}

// A CDATA section; "]]>" cannot appear inside one, so the section ends between "]]" and ">".
// A CR goes between sections as a reference, as a parser would read a raw one as LF.
std::string cdata(std::string_view text) {
    std::string out = "<![CDATA[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "]]>") == 0) {
            out += "]]]]><![CDATA[>";
            i += 2;
        } else if (text[i] == '\r') {
            out += "]]>&#13;<![CDATA[";
        } else {
            out += text[i];
        }
    }
    return out + "]]>";
}

// Undoes the mapping of control characters to Control Pictures: raw C0 controls again (not
// TAB, LF and CR, which XML carries).
std::string unmapped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i + 2 < text.size() && text.compare(i, 2, "\xE2\x90") == 0) {
            const auto last = static_cast<unsigned char>(text[i + 2]);
            const unsigned code = last - 0x80u;
            if (last >= 0x80 && last <= 0x9F && code != 9 && code != 10 && code != 13) {
                out += static_cast<char>(code);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A JSON string whose line feeds stay raw, as a hand-made writer might leave them.
std::string raw_line_break_string(const std::string& text) {
    std::string out = "\"";
    std::size_t start = 0;
    for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
        const std::string escaped = nlohmann::json(text.substr(start, at - start)).dump();
        out += escaped.substr(1, escaped.size() - 2) + "\n";
    }
    const std::string escaped = nlohmann::json(text.substr(start)).dump();
    return out + escaped.substr(1, escaped.size() - 2) + "\"";
}

std::string message_element(const std::string& name, const std::string& from_attribute,
                            const std::string& content) {
    return "<" + name + from_attribute + ">" + content + "</" + name + ">";
}

std::string from(const std::string& value) {
    return " from=\"" + value + "\"";
}

// The messages as vesk writes them, with the backlog notice `waiting`.
std::string standard(const std::vector<message>& messages,
                     const std::optional<std::string>& waiting) {
    std::string items;
    for (const auto& m : messages) {
        items += message_element("message", from(xml_attribute(m.sender)), xml_text(m.body));
    }
    return wrap(items, waiting);
}

using rewrite = std::function<std::string(const check_output&)>;

const std::map<std::string, rewrite, std::less<>>& rewrites() {
    static const std::map<std::string, rewrite, std::less<>> table = {
        // Correct: indented JSON, non-ASCII as \u escapes.
        {"pretty",
         [](const check_output& o) {
             nlohmann::ordered_json outer;
             outer["hookSpecificOutput"] = o.specific;
             return outer.dump(2, ' ', true);
         }},
        // Correct: bodies in CDATA, senders as numeric references.
        {"cdata",
         [](const check_output& o) {
             std::string items;
             for (const auto& m : o.messages) {
                 items += message_element("message", from(numeric(m.sender)), cdata(m.body));
             }
             return compact_output(o.event, wrap(items, o.waiting));
         }},
        // Correct: other element names, the sender as a child, indented.
        {"other-names",
         [](const check_output& o) {
             std::string items = "<vesk_messages>\n";
             for (const auto& m : o.messages) {
                 items += "  <entry kind=\"message\">\n    <sender>" + xml_text(m.sender) +
                          "</sender>\n    <text>" + xml_text(m.body) + "</text>\n  </entry>\n";
             }
             return compact_output(o.event, items + "</vesk_messages>");
         }},
        // As it came, read and written again.
        {"keep",
         [](const check_output& o) {
             return compact_output(o.event, standard(o.messages, o.waiting));
         }},
        // Each message a <msg> element.
        {"renamed",
         [](const check_output& o) {
             std::string items;
             for (const auto& m : o.messages) {
                 items += message_element("msg", from(xml_attribute(m.sender)), xml_text(m.body));
             }
             return compact_output(o.event, wrap(items, std::nullopt));
         }},
        // The backlog notice as a child element beside the messages.
        {"notice-as-element",
         [](const check_output& o) {
             std::string context = standard(o.messages, std::nullopt);
             context.resize(context.size() - std::string_view("</vesk_messages>").size());
             if (o.waiting) {
                 context +=
                     "<waiting count=\"" + *o.waiting + "\">" + *o.waiting + " more wait</waiting>";
             }
             return compact_output(o.event, context + "</vesk_messages>");
         }},
        // Control characters written as they are, as JSON escapes.
        {"raw-controls",
         [](const check_output& o) {
             return compact_output(o.event, unmapped(standard(o.messages, o.waiting)));
         }},
        // Tabs and line breaks raw inside from="...".
        {"raw-attribute-whitespace",
         [](const check_output& o) {
             std::string items;
             for (const auto& m : o.messages) {
                 std::string sender;
                 for (const char c : xml_text(m.sender)) {
                     sender += c == '"' ? std::string("&quot;") : std::string(1, c);
                 }
                 items += message_element("message", from(sender), xml_text(m.body));
             }
             return compact_output(o.event, wrap(items, o.waiting));
         }},
        // JSON strings with raw line breaks.
        {"raw-line-breaks",
         [](const check_output& o) {
             return "{\"hookSpecificOutput\":{\"hookEventName\":" + raw_line_break_string(o.event) +
                    ",\"additionalContext\":" +
                    raw_line_break_string(standard(o.messages, o.waiting)) + "}}";
         }},
        // Bodies written into the XML unescaped.
        {"raw-bodies",
         [](const check_output& o) {
             std::string items;
             for (const auto& m : o.messages) {
                 items += message_element("message", from(xml_attribute(m.sender)), m.body);
             }
             return compact_output(o.event, wrap(items, std::nullopt));
         }},
        // Always UserPromptSubmit, whatever the host sent.
        {"wrong-event",
         [](const check_output& o) {
             return compact_output("UserPromptSubmit", standard(o.messages, o.waiting));
         }},
        // The newest message first.
        {"newest-first",
         [](const check_output& o) {
             return compact_output(o.event,
                                   standard({o.messages.rbegin(), o.messages.rend()}, o.waiting));
         }},
        // A UTF-8 byte order mark before the JSON, which strict parsers refuse.
        {"byte-order-mark",
         [](const check_output& o) {
             return "\xEF\xBB\xBF" + compact_output(o.event, standard(o.messages, o.waiting));
         }},
        // The backlog notice as a comment inside the root.
        {"notice-as-comment",
         [](const check_output& o) {
             std::string context = standard(o.messages, std::nullopt);
             context.insert(context.find('>') + 1,
                            "<!-- " + o.waiting.value_or("0") + " more wait -->");
             return compact_output(o.event, context);
         }},
        // The backlog notice as a processing instruction inside the root.
        {"notice-as-instruction",
         [](const check_output& o) {
             std::string context = standard(o.messages, std::nullopt);
             context.insert(context.find('>') + 1,
                            "<?vesk waiting=\"" + o.waiting.value_or("0") + "\"?>");
             return compact_output(o.event, context);
         }},
        // A document type declaration before the root.
        {"doctype",
         [](const check_output& o) {
             return compact_output(o.event,
                                   "<!DOCTYPE vesk_messages>" + standard(o.messages, o.waiting));
         }},
        // Bodies without their senders.
        {"drops-sender",
         [](const check_output& o) {
             std::string items;
             for (const auto& m : o.messages) {
                 items += message_element("message", "", xml_text(m.body));
             }
             return compact_output(o.event, wrap(items, std::nullopt));
         }},
    };
    return table;
}

} // namespace

int filter_main(const arguments& args) {
    if (args.size() != 1) {
        throw std::invalid_argument("filter takes one mode");
    }
    const auto found = rewrites().find(args[0]);
    if (found == rewrites().end()) {
        throw std::invalid_argument("unknown filter mode " + args[0]);
    }
    const std::string text = read_all(0, "standard input");
    if (is_blank(text)) {
        write_all(1, text, "standard output");
        return 0;
    }
    write_all(1, found->second(read_check_output(text)) + "\n", "standard output");
    return 0;
}

} // namespace variant
