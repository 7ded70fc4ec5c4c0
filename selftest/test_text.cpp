#include "support/text.hpp"

#include <gtest/gtest.h>

using namespace hook_chain;

TEST(utf8_lossy, replaces_each_maximal_invalid_part) {
    struct text_case {
        std::string_view bytes, text;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"}, // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate: each byte
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},                 // four bytes, valid
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // past U+10FFFF
        // Long ASCII runs are taken eight bytes at a time; a bad byte anywhere still counts.
        {"0123456789abcde\xFF", "0123456789abcde\xEF\xBF\xBD"},
        {"01234567\x80"
         "9abcdefgh",
         "01234567\xEF\xBF\xBD"
         "9abcdefgh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(is_blank, unicode_white_space_only) {
    struct text_case {
        std::string_view text;
        bool blank;
    } cases[] = {
        {"", true},
        {" \t\r\n\v\f", true},
        {"\xC2\xA0", true},                  // U+00A0 no-break space
        {"\xE3\x80\x80\n", true},            // U+3000 ideographic space
        {"\xE2\x80\xA8 \xE2\x80\x89", true}, // line separator, thin space
        {" x ", false},
        {"\xE2\x80\x8B", false}, // zero-width space is not white space
        {"\xEF\xBF\xBD", false}, // a replaced byte is content
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_blank(c.text), c.blank) << "text: " << c.text;
    }
}

TEST(clip, keeps_short_text_and_notes_the_cut) {
    EXPECT_EQ(clip("short", 10), "short");
    const std::string cut = clip(std::string(100, 'a'), 10);
    EXPECT_EQ(cut, std::string(10, 'a') + "\n[... 90 more bytes cut]");
    // Never splits a character: the cut moves back to its first byte.
    EXPECT_EQ(clip("ab\xC3\xA9xyz", 3), "ab\n[... 5 more bytes cut]");
}

TEST(xml_escape, produces_only_characters_xml_allows) {
    EXPECT_EQ(xml_escape("<a href=\"x\">&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
    EXPECT_EQ(xml_escape(std::string_view("\x01\x1b[0m\t\n\r\0", 9)),
              "\xEF\xBF\xBD\xEF\xBF\xBD[0m\t\n&#13;\xEF\xBF\xBD");
    // In an attribute value a parser reads a literal tab or line feed as a space.
    EXPECT_EQ(xml_escape_attribute("a\tb\nc\rd<"), "a&#9;b&#10;c&#13;d&lt;");
    EXPECT_EQ(xml_escape("\xFF\xEF\xBF\xBF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(printable, escapes_every_control_character_byte_by_byte) {
    struct text_case {
        std::string_view text, shown;
    } cases[] = {
        {"tab\tand line\n", "tab\tand line\n"},
        {std::string_view("\0\x1b[31m\r\x7f", 8), "\\x00\\x1b[31m\\x0d\\x7f"},
        // C1: U+0085 (next line) and U+009B (control sequence introducer), each two bytes.
        {"a\xC2\x85"
         "b\xC2\x9B"
         "31m",
         "a\\xc2\\x85b\\xc2\\x9b31m"},
        // Their neighbours are printable: U+00A0 and U+00E9, and a C2 lead at the very end.
        {"\xC2\xA0\xC3\xA9\xC2", "\xC2\xA0\xC3\xA9\xC2"},
        // Characters a terminal shows as nothing, or uses to reorder the line: a byte order
        // mark, a zero-width space, a right-to-left override, an isolate, a line separator.
        {"\xEF\xBB\xBFok", "\\xef\\xbb\\xbfok"},
        {"a\xE2\x80\x8B"
         "b\xE2\x80\xAE"
         "c\xE2\x81\xA6"
         "d\xE2\x80\xA8",
         "a\\xe2\\x80\\x8bb\\xe2\\x80\\xaec\\xe2\\x81\\xa6d\\xe2\\x80\\xa8"},
        // Joiners belong to ordinary text (emoji sequences, many scripts); so does U+202F.
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xE2\x80\xAF",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9 \xE2\x80\xAF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown);
    }
}
