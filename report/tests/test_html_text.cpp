/*
 * Checks html_text against a table of inputs: markup characters become entities, control bytes,
 * direction overrides, byte-order marks and invalid UTF-8 become visible \x escapes, and tabs,
 * line feeds and ordinary letters stay.
 */
#include "html_text.hpp"

#include <gtest/gtest.h>

namespace hook_chain::report {
namespace {

struct html_case {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(report_html_text, markup_control_bytes_and_invalid_utf8_show_as_text) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after an embedded NUL, which a plain literal would lose on
    // conversion. "def" is a literal of its own because a hex escape swallows every hex digit that
    // follows it.
    const html_case cases[] = {
        {"markup", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"attribute breakers", "\"' onmouseover=x &amp;", "&quot;&apos; onmouseover=x &amp;amp;"},
        {"terminal colours", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL, CR, DEL", "a\0b\r\x7f"s, "a\\x00b\\x0d\\x7f"},
        {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
        {"C1 control", "a\xc2\x85z", "a\\xc2\\x85z"},
        {"direction override",
         "abc\xe2\x80\xae"
         "def",
         "abc\\xe2\\x80\\xaedef"},
        {"byte-order mark", "\xef\xbb\xbfx", "\\xef\\xbb\\xbfx"},
        {"stray bytes", "\xff\xfe", "\\xff\\xfe"},
        {"cut sequence", "\xe2\x82", "\\xe2\\x82"},
        {"cut sequence then markup", "\xe2\x82<", "\\xe2\\x82&lt;"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"ordinary letters stay", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        // Carries on after a mismatch, and c.what tells which row it was.
        EXPECT_EQ(html_text(c.input), c.expected) << c.what;
    }
}

} // namespace
} // namespace hook_chain::report
