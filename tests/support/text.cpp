#include "text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace hook_chain {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 with `bad` set to the length of
// the maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t& bad) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        }
        if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        }
        if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) {
            return 0;
        }
        const std::uint8_t b = byte(i);
        const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!ok) {
            return 0;
        }
        bad = i + 1;
    }
    return length;
}

// Decodes the valid character at the start of `s`, of `length` bytes.
char32_t decode(std::string_view s, std::size_t length) {
    auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<std::uint8_t>(s[i]));
    };
    if (length == 1) {
        return byte(0);
    }
    char32_t c = byte(0) & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

// Length of the leading run of ASCII bytes, eight at a time: tool output is mostly ASCII and
// can be hundreds of megabytes.
std::size_t ascii_prefix(std::string_view s) {
    std::size_t i = 0;
    for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) {
            break;
        }
    }
    while (i < s.size() && static_cast<std::uint8_t>(s[i]) < 0x80) {
        ++i;
    }
    return i;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t ascii = ascii_prefix(bytes);
        text.append(bytes.substr(0, ascii));
        bytes.remove_prefix(ascii);
        if (bytes.empty()) {
            break;
        }
        std::size_t bad = 0;
        if (const std::size_t n = valid_sequence(bytes, bad); n != 0) {
            text.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            text.append(replacement);
            bytes.remove_prefix(bad);
        }
    }
    return text;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        bytes.remove_prefix(ascii_prefix(bytes));
        if (bytes.empty()) {
            break;
        }
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, bad);
        if (n == 0) {
            return false;
        }
        bytes.remove_prefix(n);
    }
    return true;
}

bool is_blank(std::string_view text) {
    while (!text.empty()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(text, bad);
        if (n == 0 || !is_unicode_space(decode(text, n))) {
            return false;
        }
        text.remove_prefix(n);
    }
    return true;
}

std::string clip(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return std::string(text);
    }
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "\n[... " + std::to_string(text.size() - cut) +
           " more bytes cut]";
}

std::size_t unprintable_at(std::string_view text, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<std::uint8_t>(text[i]) : std::uint8_t{0};
    };
    const std::uint8_t lead = byte(at), second = byte(at + 1), third = byte(at + 2);
    if (lead < 0x20 || lead == 0x7F) {
        return 1;
    }
    // U+0080..U+009F: terminals act on these too (U+009B starts a control sequence).
    if (lead == 0xC2 && second >= 0x80 && second <= 0x9F) {
        return 2;
    }
    // U+061C, the Arabic letter mark, a bidirectional control.
    if (lead == 0xD8 && second == 0x9C) {
        return 2;
    }
    // U+200B (zero-width space), U+200E and U+200F (direction marks), U+2028..U+202E (line
    // and paragraph separators, embeddings and overrides); the joiners U+200C and U+200D are
    // part of ordinary text in many scripts and emoji.
    if (lead == 0xE2 && second == 0x80 &&
        (third == 0x8B || third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE))) {
        return 3;
    }
    if (lead == 0xE2 && second == 0x81 && third >= 0xA0 && third <= 0xAF) {
        return 3; // U+2060..U+206F: word joiner, invisible operators, isolates
    }
    if (lead == 0xEF && second == 0xBB && third == 0xBF) {
        return 3; // U+FEFF, the byte order mark
    }
    return 0;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t hidden = c == '\t' || c == '\n' ? 0 : unprintable_at(text, i);
        if (hidden == 0) {
            out += c;
            ++i;
            continue;
        }
        for (const std::size_t end = i + hidden; i < end; ++i) {
            const auto byte = static_cast<std::uint8_t>(text[i]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

namespace {

// `attribute`: also write tab and line feed as references, which a parser would otherwise turn
// into spaces in an attribute value. A carriage return is always a reference: read literally it
// becomes a line feed, in attributes and character data alike.
std::string escape_for_xml(std::string_view text, bool attribute) {
    std::string out;
    out.reserve(text.size());
    const std::string valid = utf8_lossy(text);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const char c = valid[i];
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\r':
            out += "&#13;";
            break;
        case '\t':
            out += attribute ? "&#9;" : "\t";
            break;
        case '\n':
            out += attribute ? "&#10;" : "\n";
            break;
        default:
            if (static_cast<std::uint8_t>(c) < 0x20) {
                out += replacement;
                // U+FFFE and U+FFFF are not XML characters either.
            } else if (valid.compare(i, 3, "\xEF\xBF\xBE") == 0 ||
                       valid.compare(i, 3, "\xEF\xBF\xBF") == 0) {
                out += replacement;
                i += 2;
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace

std::string xml_escape(std::string_view text) {
    return escape_for_xml(text, false);
}

std::string xml_escape_attribute(std::string_view text) {
    return escape_for_xml(text, true);
}

std::string duration_text(std::chrono::nanoseconds time) {
    using namespace std::chrono;
    if (time >= 1s && time % 1s == 0ns) {
        return std::to_string(duration_cast<seconds>(time).count()) + " s";
    }
    if (time < 1s && time % 1ms == 0ns) {
        return std::to_string(duration_cast<milliseconds>(time).count()) + " ms";
    }
    const auto us = duration_cast<microseconds>(time).count();
    char buffer[32];
    if (time < 1s) {
        std::snprintf(buffer, sizeof buffer, "%.1f ms", static_cast<double>(us) / 1e3);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.2f s", static_cast<double>(us) / 1e6);
    }
    return buffer;
}

} // namespace hook_chain
