// The contract profile's reader of hook-check's output: which outputs a host can read, which
// shapes it can count messages in, and what it reads back for each character.
#include "support/host_output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

using namespace hook_chain;

namespace {

// The hand-over object around `context`, written as a compact writer would.
std::string with_context(std::string_view context, std::string_view event = "UserPromptSubmit") {
    // The context is set as a JSON value, so dump() escapes its quotes, line breaks and control
    // bytes. A raw ESC is therefore valid JSON and is refused only as XML, while the row with a
    // raw line break in a JSON string has to write its object by hand.
    nlohmann::json inner;
    inner["hookEventName"] = event;
    inner["additionalContext"] = context;
    nlohmann::json outer;
    outer["hookSpecificOutput"] = inner;
    // dump() throws on bytes that are not UTF-8, so a context with a lone \xff cannot be passed
    // through this helper.
    return outer.dump();
}

// The reason is matched as a substring, so a row names only the words that tell one refusal from
// another.
struct readable_row {
    const char* what;
    std::string output;
    const char* refused; // part of the reason, or null when a host reads it
};

TEST(host_output, reads_what_a_host_reads_and_refuses_the_rest) {
    // Most refused rows are valid up to the one layer they test: the array wraps a good object and
    // so passes as JSON, and the raw ampersand sits in a good object and so fails only as XML.
    // Blank output counts as readable, since a hook with nothing to say prints nothing.
    const readable_row rows[] = {
        {"blank", "", nullptr},
        {"white space only", " \n\t\r\n", nullptr},
        {"compact", with_context(R"(<vesk_messages><message from="a">b</message></vesk_messages>)"),
         nullptr},
        {"pretty, with a line break after it",
         nlohmann::json::parse(with_context("<vesk_messages/>")).dump(2) + "\n", nullptr},
        {"an XML declaration",
         with_context(R"(<?xml version="1.0"?><vesk_messages></vesk_messages>)"), nullptr},
        {"other members beside",
         R"({"continue":true,"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<vesk_messages/>","extra":1}})",
         nullptr},
        {"two objects", with_context("<vesk_messages/>") + with_context("<vesk_messages/>"),
         "not one JSON value"},
        {"text before the object", "note: " + with_context("<vesk_messages/>"),
         "not one JSON value"},
        {"an array", "[" + with_context("<vesk_messages/>") + "]", "not an object"},
        {"a raw line break inside a string",
         "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":"
         "\"<vesk_messages>\n</vesk_messages>\"}}",
         "not one JSON value"},
        {"no hookSpecificOutput", R"({"additionalContext":"<vesk_messages/>"})",
         "no hookSpecificOutput"},
        {"an event that is no string",
         R"({"hookSpecificOutput":{"hookEventName":null,"additionalContext":"<vesk_messages/>"}})",
         "no string hookEventName"},
        {"no context", R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit"}})",
         "no string additionalContext"},
        {"a raw ampersand",
         with_context("<vesk_messages><message from=\"a\">fish & chips</message>"
                      "</vesk_messages>"),
         "not well-formed XML"},
        {"a raw ESC in the XML",
         with_context("<vesk_messages><message from=\"a\">\x1b[31m</message></vesk_messages>"),
         "not well-formed XML"},
        {"a second root", with_context("<vesk_messages/><vesk_messages/>"), "not well-formed XML"},
        {"a byte order mark before the JSON", "\xEF\xBB\xBF" + with_context("<vesk_messages/>"),
         "byte order mark"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.refused == nullptr) {
            EXPECT_NO_THROW(parse_host_output(row.output));
            // An empty string means no problem, and blank output must give it too. The function is
            // asked only about rows a host reads, so this test does not fix its answer for refused
            // ones.
            EXPECT_EQ(json_object_problem(row.output), "");
        } else {
            // EXPECT_THROW would check the type alone; catching the error by hand lets the row
            // check the reason as well.
            try {
                parse_host_output(row.output);
                // Reached only when nothing was thrown. The failure is not fatal, so the remaining
                // rows still run.
                ADD_FAILURE() << "read, though a host could not";
            } catch (const host_output_error& error) {
                EXPECT_NE(std::string(error.what()).find(row.refused), std::string::npos)
                    << error.what();
            }
        }
    }
}

// A null problem asks for an empty answer, while a string asks for an answer that contains it.
struct shape_row {
    const char* what;
    const char* context;
    const char* problem; // part of shape_problem's answer, or null when the shape is right
};

// Readable and countable are separate questions: each context here must first parse without an
// error, and only then is its shape judged. A context that is not well-formed belongs in the table
// of the test above.
TEST(host_output, counts_messages_only_in_the_fixed_shape) {
    // Child elements are counted from 1: after one <message>, the <waiting> element is child
    // element 2. Refused markup is quoted with its inner quotes escaped, so the processing
    // instruction's n="3" is expected with a backslash before each quote.
    const shape_row rows[] = {
        {"empty wrapper", "<vesk_messages/>", nullptr},
        {"messages with white space between",
         "<vesk_messages>\n  <message from=\"a\">x</message>\n  <message from=\"b\"></message>\n"
         "</vesk_messages>",
         nullptr},
        {"a backlog notice as an attribute of the root",
         R"(<vesk_messages waiting="3"><message from="a">x</message></vesk_messages>)", nullptr},
        {"a CDATA body",
         R"(<vesk_messages><message from="a"><![CDATA[<b>]]></message></vesk_messages>)", nullptr},
        {"another root", R"(<messages><message from="a">x</message></messages>)",
         "not <vesk_messages>"},
        {"a backlog notice as an element",
         R"(<vesk_messages><message from="a">x</message><waiting count="3"/></vesk_messages>)",
         "child element 2 <waiting> is not a <message>"},
        {"text beside the messages",
         R"(<vesk_messages>3 more wait<message from="a">x</message></vesk_messages>)",
         "text outside any message"},
        {"a message without a sender", "<vesk_messages><message>x</message></vesk_messages>",
         "has no from attribute"},
        {"a message with another attribute",
         R"(<vesk_messages><message from="a" id="7">x</message></vesk_messages>)",
         "an attribute other than from: id="},
        {"a comment inside the root",
         R"(<vesk_messages><!-- 3 more --><message from="a">x</message></vesk_messages>)",
         "markup a strict host refuses, \"<!-- 3 more -->\""},
        {"a processing instruction inside the root",
         R"(<vesk_messages><message from="a">x</message><?vesk n="3"?></vesk_messages>)",
         "markup a strict host refuses, \"<?vesk n=\\\"3\\\"?>\""},
        {"a comment inside a message",
         R"(<vesk_messages><message from="a">x<!-- y --></message></vesk_messages>)",
         "markup a strict host refuses"},
        {"a document type declaration",
         R"(<!DOCTYPE vesk_messages><vesk_messages><message from="a">x</message></vesk_messages>)",
         "markup a strict host refuses, \"<!DOCTYPE vesk_messages ...>\""},
        {"a message holding an element",
         R"(<vesk_messages><message from="a"><text>x</text></message></vesk_messages>)",
         "holds an element <text>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // If the parse throws here, the exception ends the whole test and the later rows do not
        // run.
        const std::string problem = shape_problem(parse_host_output(with_context(row.context)));
        if (row.problem == nullptr) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(row.problem), std::string::npos) << problem;
        }
    }
    // Blank output has no root element, yet its shape is right. An empty answer therefore does not
    // prove that there is a message to count.
    EXPECT_EQ(shape_problem(parse_host_output("")), "");
}

TEST(host_output, gives_back_senders_and_bodies_as_a_parser_does) {
    // The text is decoded twice, first from JSON, which restores the raw tab and CR LF, and then
    // as XML, which normalises them but keeps characters written as references.
    const host_output out = parse_host_output(with_context(
        "<vesk_messages waiting=\"2\"><message from=\"tab&#9;lf&#10;cr&#13;&quot;&amp;\">"
        "crlf&#13;\nraw crlf\r\n&lt;b&gt; <![CDATA[<i>]]> &#x1F389;</message>"
        "<message from=\"raw\ttab\">x</message></vesk_messages>",
        "PostToolUse"));
    // The event differs from with_context's default, so a reader that returned a fixed name would
    // fail.
    EXPECT_EQ(out.event, "PostToolUse");
    // ASSERT rather than EXPECT, because the next line indexes the vector; the same holds for the
    // messages below.
    ASSERT_EQ(out.root_attributes.size(), 1u);
    EXPECT_EQ(out.root_attributes[0], (std::pair<std::string, std::string>{"waiting", "2"}));
    ASSERT_EQ(out.messages.size(), 2u);
    // Written as references, the tab, LF and CR survive attribute normalisation; written raw, each
    // would read as a space.
    EXPECT_EQ(out.messages[0].sender(), "tab\tlf\ncr\r\"&");
    // A raw CR LF reads as LF; only the reference keeps the CR.
    EXPECT_EQ(out.messages[0].text, "crlf\r\nraw crlf\n<b> <i> 🎉");
    // A raw tab in an attribute reads as a space: the trap the representation avoids.
    EXPECT_EQ(out.messages[1].sender(), "raw tab");
    // The lookup takes sender and body as the host reads them, not as they were escaped.
    EXPECT_NE(find_message(out.messages, "tab\tlf\ncr\r\"&", "crlf\r\nraw crlf\n<b> <i> 🎉"),
              nullptr);
    // The sender was written with a raw tab but reads with a space, so looking it up in the
    // written form finds nothing.
    EXPECT_EQ(find_message(out.messages, "raw\ttab", "x"), nullptr);
    EXPECT_EQ(find_body(out.messages, " x"), nullptr); // bodies compare exactly
}

// XML 1.0 allows only tab, LF and CR below 0x20. Any other control byte becomes the character at
// U+2400 plus its value, so 0x1b gives U+241B. U+FFFE, U+FFFF and stray bytes that are not UTF-8
// become U+FFFD, and DEL and U+0085 stay as they are.
TEST(host_output, maps_what_xml_cannot_carry) {
    using namespace std::string_view_literals;
    // The NUL row needs the sv suffix: a string_view made from a plain literal stops at the first
    // NUL, so the row would test an empty string.
    const struct {
        std::string_view sent, read;
    } rows[] = {
        {"plain text, é, 日本, 🎉", "plain text, é, 日本, 🎉"},
        {"\0"sv, "\u2400"},
        {"\x01\x08\x0b\x0c\x0e\x1b\x1f", "\u2401\u2408\u240b\u240c\u240e\u241b\u241f"},
        {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
        {"DEL \x7f, C1 \xc2\x85", "DEL \x7f, C1 \xc2\x85"},
        {"\xef\xbf\xbe and \xef\xbf\xbf", "\ufffd and \ufffd"},
        {"\xef\xbf\xbd stays", "\ufffd stays"},
        {"lone \xff byte, lone \x80 continuation", "lone \ufffd byte, lone \ufffd continuation"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(as_host_reads(row.sent), row.read) << json_quoted(row.sent);
    }
}

} // namespace
