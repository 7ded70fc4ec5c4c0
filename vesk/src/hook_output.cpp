/*
 * Turns messages into XML and, for a hook, into one JSON line that carries this XML as a string.
 * append_escaped does both kinds of escaping against a size limit, and the renderers and
 * output_batch all build on it. output_batch::add puts a message into context_ whole or takes it
 * back out; a first message that does not fit goes to add_cut, after which the batch accepts no
 * more. context_ is already escaped, so line only sets the frame around it and reads waiting at
 * that moment.
 */
#include "hook_output.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

// Bytes that stand for themselves in XML text, in an XML attribute and in a JSON string alike.
bool plain(unsigned char c) noexcept {
    // Quote and backslash are left out even though XML text takes them raw, so that append_escaped
    // can choose their form by context.
    return c >= 0x20 && c <= 0x7f && c != '&' && c != '<' && c != '>' && c != '"' && c != '\\';
}

// Appends `text` as XML (an attribute value when `attribute`), and that XML as the inside of a
// JSON string when `json`, in one pass, as long as `out` stays within `limit` bytes. Returns how
// many bytes of `text` went in: all of them, or those before the first character that did not
// fit.
std::size_t append_escaped(std::string& out, std::string_view text, bool attribute, bool json,
                           std::size_t limit) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && plain(static_cast<unsigned char>(text[j]))) {
            ++j;
        }
        if (j > i) {
            // The test keeps the subtraction from wrapping when out is already past the limit. A
            // plain run may be split at any byte, since each is a whole character: with room for
            // 3, "abcdef" adds "abc".
            const std::size_t room = limit > out.size() ? limit - out.size() : 0;
            if (j - i > room) {
                out.append(text.data() + i, room);
                return i + room;
            }
            out.append(text.data() + i, j - i);
            i = j;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view piece;
        std::size_t length = 1;
        // Declared outside the switch because piece may point into it until it is appended below.
        char picture[3] = {'\xe2', '\x90', '\0'};
        if (c >= 0x80) {
            std::size_t bad = 0;
            length = utf8_sequence(text.substr(i), bad);
            if (length == 0) {
                piece = replacement_character; // one for the whole maximal subpart
                length = bad;
            } else if (length == 3 && c == 0xef && text[i + 1] == '\xbf' &&
                       (text[i + 2] == '\xbe' || text[i + 2] == '\xbf')) {
                // Both are well-formed UTF-8, but XML 1.0 does not allow them in a document.
                piece = replacement_character; // U+FFFE, U+FFFF
            } else {
                piece = text.substr(i, length);
            }
        } else {
            switch (c) {
            case '&':
                piece = "&amp;";
                break;
            case '<':
                piece = "&lt;";
                break;
            case '>':
                piece = "&gt;";
                break;
            case '\r':
                // An XML parser turns a raw carriage return into a newline; the reference keeps
                // it.
                piece = "&#13;";
                break;
            case '"':
                // The entity contains nothing JSON must escape, so an attribute needs one form for
                // both cases.
                piece = attribute ? "&quot;" : json ? "\\\"" : "\"";
                break;
            case '\\':
                piece = json ? "\\\\" : "\\";
                break;
            case '\t':
                piece = attribute ? "&#9;" : json ? "\\t" : "\t";
                break;
            case '\n':
                // A raw newline in an attribute would be read back as a space, so it goes in as a
                // reference.
                piece = attribute ? "&#10;" : json ? "\\n" : "\n";
                break;
            default:
                // XML 1.0 forbids these control characters even as references, so a visible symbol
                // replaces them: 0x1b becomes e2 90 9b, U+241B.
                picture[2] = static_cast<char>(0x80 + c); // U+2400 + c
                piece = std::string_view(picture, 3);
            }
        }
        // An escape or multi-byte character goes in whole or not at all: '&' needs 5 free bytes,
        // and with 4 left the count returned stops before it.
        if (out.size() + piece.size() > limit) {
            return i;
        }
        out += piece;
        i += length;
    }
    return i;
}

constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

// The markup around the messages, as it appears inside the JSON string.
constexpr std::string_view element_open = R"(<message from=\")";
constexpr std::string_view element_middle = R"(\">)";
// The closing tags hold no quote or backslash, so they read the same inside and outside a JSON
// string.
constexpr std::string_view element_close = "</message>";
constexpr std::string_view root_close = "</vesk_messages>";

std::string root_open(std::size_t waiting) {
    if (waiting == 0) {
        return "<vesk_messages>";
    }
    return R"(<vesk_messages waiting=\")" + std::to_string(waiting) + R"(\">)";
}

std::string line_start(std::string_view event) {
    // dump adds the quotes around the event, and the replace handler keeps invalid UTF-8 in it
    // from throwing.
    return R"({"hookSpecificOutput":{"hookEventName":)" +
           nlohmann::json(std::string(event))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"additionalContext":")";
}

constexpr std::string_view line_end = "\"}}\n";

// The longest start of `text`, at most `size` bytes, that ends on a character boundary.
std::string_view head_of(std::string_view text, std::size_t size) {
    if (text.size() <= size) {
        return text;
    }
    // Bytes of the form 10xxxxxx continue a character. For 61 c3 a9 and size 2, text[2] is a9, so
    // size drops to 1 and the result is 61. Reading text[size] is in range because text is longer
    // than size here.
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) {
        --size;
    }
    return text.substr(0, size);
}

// The paragraph that ends a cut message; `sender_shown` is 0 when its sender went whole.
std::string cut_notice(std::size_t body_size, std::size_t shown, std::size_t sender_shown,
                       std::string_view kept_at) {
    std::string notice = "\n\n[vesk: this message is " + std::to_string(body_size) +
                         " bytes long, more than one hook output may carry; only its first " +
                         std::to_string(shown) + " bytes are shown above";
    if (sender_shown > 0) {
        notice += ", and the first " + std::to_string(sender_shown) + " bytes of its sender";
    }
    notice += ". The whole message is kept in " + std::string(kept_at) + ".]";
    return notice;
}

} // namespace

std::string xml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, /*attribute=*/false, /*json=*/false, unlimited);
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, /*attribute=*/true, /*json=*/false, unlimited);
    return out;
}

// Counting the largest size_t for waiting lets the caller set it after the messages are added
// without the line outgrowing its limit.
output_batch::output_batch(std::string_view event, std::size_t budget, std::size_t limit)
    : event_(event), budget_(budget), limit_(limit) {
    // The frame around the messages, with the longest notice it could carry.
    frame_size_ = line_start(event_).size() + root_open(static_cast<std::size_t>(-1)).size() +
                  root_close.size() + line_end.size();
}

output_batch::added output_batch::add(const message_text& m) {
    if (cut_) {
        return added::no_room; // a cut message goes alone
    }
    const bool first = count_ == 0;
    // Only the first message may go past the budget. With budget 8000 and limit 10000, a message
    // that makes a 9000-byte line is taken first but refused second.
    const std::size_t line_limit = first ? std::max(limit_, budget_) : budget_;
    const std::size_t room = line_limit > frame_size_ ? line_limit - frame_size_ : 0;
    const std::size_t before = context_.size();
    const std::size_t reserve = element_middle.size() + element_close.size();
    // A stated size above the view's length means that only the start of the text was passed, so
    // the message cannot go whole even if that start fits. The last test also keeps room - reserve
    // from wrapping.
    bool whole = m.sender_size <= m.sender.size() && m.body_size <= m.body.size() &&
                 before + element_open.size() + reserve <= room;
    if (whole) {
        context_ += element_open;
        // The limit is a total size for context_, not the space left; holding back reserve
        // guarantees that the remaining markup fits.
        whole = append_escaped(context_, m.sender, true, true, room - reserve) == m.sender.size();
    }
    if (whole) {
        context_ += element_middle;
        whole = append_escaped(context_, m.body, false, true, room - element_close.size()) ==
                m.body.size();
    }
    if (whole) {
        context_ += element_close;
        ++count_;
        return added::whole;
    }
    // Drops the half-written element, so context_ holds complete elements only.
    context_.resize(before);
    if (!first) {
        return added::no_room;
    }
    add_cut(m);
    return added::cut;
}

// Called for a first message only, and measured against limit_ rather than the budget. The
// notice's size is set aside first, then the sender's start is written, and the body gets what
// remains.
void output_batch::add_cut(const message_text& m) {
    const std::size_t room = limit_ > frame_size_ ? limit_ - frame_size_ : 0;
    const std::size_t sender_size = std::max(m.sender.size(), m.sender_size);
    const std::string_view sender = head_of(m.sender, cut_sender_limit);
    // Room for the markup and the notice, counted with the longest numbers it can show.
    std::string longest;
    // The escaped form is measured because characters in kept_at can grow. For a body of 50000
    // bytes the shown count is reserved at five digits, though it may print as 9800.
    append_escaped(longest, cut_notice(m.body_size, m.body_size, sender_size, m.kept_at), false,
                   true, unlimited);
    const std::size_t fixed =
        element_open.size() + element_middle.size() + element_close.size() + longest.size();
    const std::size_t text_room = room > fixed ? room - fixed : 0;
    const std::size_t start = context_.size();
    context_ += element_open;
    const std::size_t sender_shown =
        append_escaped(context_, sender, true, true, start + element_open.size() + text_room);
    context_ += element_middle;
    // Counts the sender's bytes after escaping: with text_room 1000 and 40 used, the body may take
    // 960.
    const std::size_t used = context_.size() - start - element_open.size() - element_middle.size();
    const std::size_t shown = append_escaped(
        context_, m.body, false, true, context_.size() + (text_room - std::min(text_room, used)));
    // No limit is needed, as this space was set aside in fixed. shown counts bytes of the original
    // body, not escaped ones.
    append_escaped(
        context_,
        cut_notice(m.body_size, shown, sender_shown < sender_size ? sender_shown : 0, m.kept_at),
        false, true, unlimited);
    context_ += element_close;
    ++count_;
    cut_ = true;
}

bool output_batch::try_add(std::string_view sender, std::string_view body) {
    // A cut message counts as added; false means that the batch was left unchanged.
    return add({sender, body, sender.size(), body.size(), {}}) != added::no_room;
}

std::string output_batch::line() const {
    std::string out = line_start(event_);
    out += root_open(waiting);
    out += context_;
    out += root_close;
    out += line_end;
    return out;
}

std::string render_messages(std::span<const message> messages, std::size_t waiting) {
    // This XML does not go into a JSON string, so its quotes are bare, unlike those of root_open
    // and element_open.
    std::string xml = waiting == 0 ? std::string("<vesk_messages>")
                                   : "<vesk_messages waiting=\"" + std::to_string(waiting) + "\">";
    for (const auto& m : messages) {
        xml += "<message from=\"";
        append_escaped(xml, m.sender, true, false, unlimited);
        xml += "\">";
        append_escaped(xml, m.body, false, false, unlimited);
        xml += element_close;
    }
    xml += root_close;
    return xml;
}

std::string render_hook_output(std::string_view event, std::span<const message> messages,
                               std::size_t waiting) {
    // Without limits each message goes in whole, so the result of try_add can be ignored.
    output_batch batch(event, unlimited, unlimited);
    for (const auto& m : messages) {
        batch.try_add(m.sender, m.body);
    }
    batch.waiting = waiting;
    return batch.line();
}

} // namespace vesk
