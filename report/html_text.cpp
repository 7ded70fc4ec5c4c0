#include "html_text.hpp"

#include "support/text.hpp"

#include <cstdint>

namespace hook_chain::report {
namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there starts none:
// no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_length_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
    };
    const std::uint8_t lead = byte(at);
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return continuation(at + 1) ? 2 : 0;
    }
    const std::uint8_t second = byte(at + 1);
    if (lead >= 0xE0 && lead <= 0xEF) {
        const bool second_ok = lead == 0xE0   ? second >= 0xA0 && second <= 0xBF
                               : lead == 0xED ? second >= 0x80 && second <= 0x9F
                                              : continuation(at + 1);
        return second_ok && continuation(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const bool second_ok = lead == 0xF0   ? second >= 0x90 && second <= 0xBF
                               : lead == 0xF4 ? second >= 0x80 && second <= 0x8F
                                              : continuation(at + 1);
        return second_ok && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
    }
    return 0;
}

void append_escaped_byte(std::string& out, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto byte = static_cast<std::uint8_t>(c);
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
}

// The bytes with what a reader could not see as \xNN: valid UTF-8, nothing hidden.
std::string visible_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        const std::size_t length = utf8_length_at(bytes, i);
        const std::size_t hidden = c == '\t' || c == '\n' ? 0 : unprintable_at(bytes, i);
        if (length == 0 || hidden != 0) {
            // An invalid byte alone; a hidden character whole, byte by byte.
            const std::size_t end = length == 0 ? i + 1 : i + length;
            for (; i < end; ++i) {
                append_escaped_byte(out, bytes[i]);
            }
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

} // namespace

// What is left to escape is what HTML and XML share.
std::string html_text(std::string_view bytes) {
    return xml_escape(visible_text(bytes));
}

} // namespace hook_chain::report
