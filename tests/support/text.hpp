// Text as the suite sees the tool's bytes: lossy UTF-8 decoding, the blank test, and the
// clipping and escaping that keep reports readable and valid. Nothing here throws but
// std::bad_alloc.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace hook_chain {

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// True when `text` is empty after removing leading and trailing Unicode white space
// (U+00A0 and U+3000 count). `text` must be valid UTF-8.
bool is_blank(std::string_view text);

// At most `limit` bytes of `text`, cut on a character boundary, followed by a note of how many
// bytes were left out when anything was.
std::string clip(std::string_view text, std::size_t limit);

// The length in bytes of the character at `at` when a report must show it escaped, else 0:
// a control character (C0, DEL, C1 U+0080..U+009F) or one a terminal shows as nothing or uses
// to reorder the line (U+FEFF, the zero-width space and word joiner, bidirectional controls,
// line and paragraph separators). Tab and line feed count; `printable` keeps them as they are.
std::size_t unprintable_at(std::string_view text, std::size_t at) noexcept;

// Shows what unprintable_at finds, except tab and line feed, as \xNN, each byte of it, so that
// a report printed to a terminal shows exactly what the tool wrote and cannot be cut short,
// recoloured or reordered by it.
std::string printable(std::string_view text);

// Escapes text for XML 1.0 character data. Control characters that XML cannot carry at all
// become U+FFFD, so the document stays well-formed whatever the tool printed; a parser gives
// back every other character as it was.
std::string xml_escape(std::string_view text);

// The same for an attribute value, whose tabs and line feeds a parser would read as spaces.
std::string xml_escape_attribute(std::string_view text);

// A time as the report shows it: a whole number of seconds or milliseconds as it is ("2 s",
// "300 ms"), anything else to a tenth of a millisecond under a second and to a hundredth of a
// second above.
std::string duration_text(std::chrono::nanoseconds time);

} // namespace hook_chain
