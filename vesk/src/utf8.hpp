// UTF-8 as vesk reads it: the well-formed sequences of the Unicode standard (no overlong forms,
// no surrogates, nothing past U+10FFFF), and the replacement of what is not well-formed by one
// U+FFFD per maximal subpart, as common decoders do. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view replacement_character = "\xef\xbf\xbd"; // U+FFFD

// The length of the well-formed sequence at the start of `text` (1 for an ASCII byte); 0 when it
// is not one, with `bad` set to the length of its maximal subpart: the longest start of a
// well-formed sequence found there (at least 1), which one U+FFFD stands for. `text` must not be
// empty.
std::size_t utf8_sequence(std::string_view text, std::size_t& bad) noexcept;

// Whether `text` is well-formed UTF-8.
bool is_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t code_point);

} // namespace vesk
