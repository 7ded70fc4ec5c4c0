/*
 * Turns a JSON text, given in pieces cut anywhere, into the strings of a few named top-level
 * members, without building a tree. Bytes go through a state machine that carries between calls
 * whatever is unfinished: an escape, a character, a number or a literal. The open containers sit
 * on a stack, and its depth tells a top-level key or value from a nested one. Decoded string text
 * passes through one sink, which appends it to the current key, stores it in a member within the
 * limit, or drops it. The pieces must be fed in order and then closed with finish(), since some
 * errors and a top-level number are settled only there.
 */
#include "json_members.hpp"

#include "utf8.hpp"

#include <algorithm>

namespace vesk {
namespace {

constexpr std::size_t key_keep = 64; // longer than any name asked for

bool is_space(unsigned char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Names a byte for an error message: printable ASCII goes in quotes, anything else in hex, so a
// newline reads as byte 0x0a. A space counts as unprintable here and reads as byte 0x20.
std::string shown(unsigned char c) {
    if (c >= 0x21 && c < 0x7f) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("byte 0x") + digits[c >> 4] + digits[c & 0xf];
}

// The number's grammar, one state per place: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
enum number_place : unsigned char {
    after_minus,
    after_zero,
    in_integer,
    after_point,
    in_fraction,
    after_exponent,
    after_exponent_sign,
    in_exponent,
};

// Tells where a number is complete as it stands. Both ways a number can end ask this: a byte that
// does not continue it, and the end of the text.
bool number_may_end(unsigned char place) noexcept {
    return place == after_zero || place == in_integer || place == in_fraction ||
           place == in_exponent;
}

} // namespace

// The names are held as views, so their characters must outlive the reader. The members are sized
// once here and never resized, which keeps target_ valid while a string is read.
json_members_reader::json_members_reader(std::initializer_list<std::string_view> names,
                                         bad_bytes policy, std::size_t keep)
    : names_(names), members_(names.size()), policy_(policy), keep_(keep) {}

bool json_members_reader::feed(std::string_view piece) {
    std::size_t i = 0;
    while (i < piece.size() && state_ != state::failed) {
        // The shortcut is taken only with nothing pending. A half-read escape or character needs
        // the next byte itself, and a waiting high surrogate must be written out before any text
        // that follows it.
        if (state_ == state::string && escape_ == 0 && utf8_need_ == 0 && high_ == 0) {
            // The bulk of a long string: printable ASCII, passed on in one piece.
            std::size_t j = i;
            while (j < piece.size()) {
                const auto c = static_cast<unsigned char>(piece[j]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
                    break;
                }
                ++j;
            }
            if (j > i) {
                emit(piece.substr(i, j - i), true);
                position_ += j - i;
                i = j;
                continue;
            }
        }
        // A refused byte leaves both the index and the position alone, so the next turn reads it
        // again in the state that step() has just set.
        if (step(static_cast<unsigned char>(piece[i]))) {
            ++i;
            ++position_;
        }
    }
    return state_ != state::failed;
}

json_shape json_members_reader::finish() {
    // Nothing follows a number that is the whole text, so no later byte can close it: "12" is
    // still in the number state here and is completed now, while "12." is not and fails below.
    if (state_ == state::number && number_may_end(number_)) {
        value_done();
    }
    if (state_ == state::failed) {
        return json_shape::malformed;
    }
    if (!started_) {
        // One or two bytes of the mark are an error, but a whole mark with nothing after it counts
        // as blank.
        if (bom_ > 0 && bom_ < 3) {
            fail("the text ends inside a byte order mark");
            return json_shape::malformed;
        }
        return json_shape::blank;
    }
    if (state_ != state::done) {
        fail("the text ends before its JSON value does");
        return json_shape::malformed;
    }
    return top_object_ ? json_shape::object : json_shape::other;
}

// Keeps the first problem only. A message containing "ends" is about the end of the text and gets
// no byte offset, so a new message about a particular byte must avoid that word.
void json_members_reader::fail(std::string_view why) {
    if (state_ == state::failed) {
        return;
    }
    state_ = state::failed;
    problem_ = std::string(why);
    if (why.find("ends") == std::string_view::npos) {
        problem_ += " at byte " + std::to_string(position_);
    }
}

// Strings, numbers and literals see their bytes first, because white space is content or an ending
// there. Only between tokens is it skipped.
bool json_members_reader::step(unsigned char c) {
    switch (state_) {
    case state::string:
        return step_string(c);
    case state::number:
        return step_number(c);
    case state::literal:
        if (c != static_cast<unsigned char>(literal_[literal_at_])) {
            fail("unexpected " + shown(c) + " in a literal");
            return true;
        }
        // A literal is complete at its last letter without looking further. In "truex" the x is
        // therefore refused by the state that follows the value.
        if (++literal_at_ == literal_.size()) {
            value_done();
        }
        return true;
    case state::failed:
        return true;
    default:
        break;
    }
    // position_ equals bom_ only while every byte so far belonged to the mark. After a leading
    // space the position is 1 and bom_ is 0, so a mark is no longer accepted.
    if (!started_ && position_ == bom_ && bom_ < 3) {
        static constexpr unsigned char bom[] = {0xef, 0xbb, 0xbf};
        if (c == bom[bom_]) {
            ++bom_;
            return true;
        }
        if (bom_ > 0) {
            fail("unexpected " + shown(c) + " in a byte order mark");
            return true;
        }
    }
    if (is_space(c)) {
        return true;
    }
    switch (state_) {
    case state::value:
    case state::value_or_end:
        // Only the state right after '[' lets the array close. After a comma the state is plain
        // value, so the ']' of "[1,]" reaches start_value() and fails.
        if (c == ']' && state_ == state::value_or_end) {
            stack_.pop_back();
            value_done();
        } else {
            start_value(c);
        }
        return true;
    case state::key_or_end:
    case state::key:
        if (c == '}' && state_ == state::key_or_end) {
            stack_.pop_back();
            value_done();
        } else if (c == '"') {
            state_ = state::string;
            is_key_ = true;
            // With one container open, and a key expected, that container is the top-level object.
            // Keys any deeper are checked but not collected.
            role_ = stack_.size() == 1 ? role::key : role::skipped;
            key_.clear();
            key_too_long_ = false;
        } else {
            fail("expected a member name, got " + shown(c));
        }
        return true;
    case state::colon:
        if (c == ':') {
            state_ = state::value;
        } else {
            fail("expected ':', got " + shown(c));
        }
        return true;
    case state::after_value:
        if (c == ',') {
            // after_value is entered only with a container open, so the stack has a back() to look
            // at.
            state_ = stack_.back() ? state::key : state::value;
        } else if (c == (stack_.back() ? '}' : ']')) {
            stack_.pop_back();
            value_done();
        } else {
            fail("expected ',' or the end of the " +
                 std::string(stack_.back() ? "object" : "array") + ", got " + shown(c));
        }
        return true;
    case state::done:
        fail("text after the JSON value");
        return true;
    default:
        return true;
    }
}

void json_members_reader::start_value(unsigned char c) {
    json_member* named = nullptr;
    // The member is reset before its new value is read, so the last duplicate replaces the earlier
    // one whole: {"a":"x","a":1} leaves kind other and an empty value.
    if (named_ >= 0 && stack_.size() == 1) {
        named = &members_[static_cast<std::size_t>(named_)];
        *named = json_member{};
    }
    // Cleared as soon as the value begins, so that nothing inside it is taken for the member: in
    // {"a":["x"]} the "x" is skipped.
    named_ = -1;
    if (!started_) {
        started_ = true;
        top_object_ = c == '{';
    }
    if (named != nullptr) {
        named->type = c == '"' ? json_member::kind::string : json_member::kind::other;
    }
    switch (c) {
    case '{':
        stack_.push_back(true);
        state_ = state::key_or_end;
        return;
    case '[':
        stack_.push_back(false);
        state_ = state::value_or_end;
        return;
    case '"':
        state_ = state::string;
        is_key_ = false;
        target_ = named;
        role_ = named != nullptr ? role::kept : role::skipped;
        return;
    case 't':
        literal_ = "true";
        break;
    case 'f':
        literal_ = "false";
        break;
    case 'n':
        literal_ = "null";
        break;
    case '-':
        state_ = state::number;
        number_ = after_minus;
        return;
    default:
        if (c >= '0' && c <= '9') {
            state_ = state::number;
            number_ = c == '0' ? after_zero : in_integer;
            return;
        }
        fail("expected a JSON value, got " + shown(c));
        return;
    }
    state_ = state::literal;
    // The switch has already matched the first letter.
    literal_at_ = 1;
}

// A closing bracket must be popped off the stack before this call, since an empty stack is what
// marks the whole text as done.
void json_members_reader::value_done() {
    state_ = stack_.empty() ? state::done : state::after_value;
}

bool json_members_reader::step_number(unsigned char c) {
    const bool digit = c >= '0' && c <= '9';
    switch (number_) {
    case after_minus:
        if (digit) {
            number_ = c == '0' ? after_zero : in_integer;
            return true;
        }
        break;
    case after_zero:
    case in_integer:
        // A digit continues an integer but not a leading zero. In "01" the number ends after the
        // 0, and the 1 is then refused as something that cannot follow a value.
        if (digit && number_ == in_integer) {
            return true;
        }
        if (c == '.') {
            number_ = after_point;
            return true;
        }
        if (c == 'e' || c == 'E') {
            number_ = after_exponent;
            return true;
        }
        break;
    case after_point:
        if (digit) {
            number_ = in_fraction;
            return true;
        }
        break;
    case in_fraction:
        if (digit) {
            return true;
        }
        if (c == 'e' || c == 'E') {
            number_ = after_exponent;
            return true;
        }
        break;
    case after_exponent:
        if (c == '+' || c == '-') {
            number_ = after_exponent_sign;
            return true;
        }
        [[fallthrough]];
    case after_exponent_sign:
        if (digit) {
            number_ = in_exponent;
            return true;
        }
        break;
    case in_exponent:
        if (digit) {
            return true;
        }
        break;
    default:
        break;
    }
    if (!number_may_end(number_)) {
        fail("unexpected " + shown(c) + " in a number");
        return true;
    }
    value_done();
    return false; // the byte after the number belongs to what follows it
}

bool json_members_reader::step_string(unsigned char c) {
    // The order matters: a begun character claims the byte first, then a begun escape, and only
    // then can a quote or backslash have its own meaning.
    if (utf8_need_ > 0) {
        return step_utf8(c);
    }
    if (escape_ > 0) {
        return step_escape(c);
    }
    if (c == '\\') {
        escape_ = 1; // a pending high surrogate waits: this may be its low half
        return true;
    }
    // Any byte but a backslash settles that no low half is coming, so the replacement goes out
    // before this byte's text or before the string closes.
    flush_high();
    if (c == '"') {
        string_done();
        return true;
    }
    if (c < 0x20) {
        fail("a raw control character in a string");
        return true;
    }
    if (c < 0x80) {
        const char ch = static_cast<char>(c);
        emit(std::string_view(&ch, 1), false);
        return true;
    }
    return step_utf8(c);
}

bool json_members_reader::step_utf8(unsigned char c) {
    // With reread set, the offending byte is handed back to be read afresh, as it may be a quote
    // or a new character. When bytes are replaced, e2 82 41 gives one U+FFFD and then "A".
    const auto bad = [&](bool reread) {
        if (policy_ == bad_bytes::malformed) {
            fail("bytes that are not UTF-8 in a string");
            return true;
        }
        utf8_need_ = 0;
        emit_replacement();
        return !reread;
    };
    if (utf8_need_ == 0) {
        unsigned need = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            need = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            need = 3;
        } else if (c >= 0xf0 && c <= 0xf4) {
            need = 4;
        } else {
            return bad(false); // no character starts so: this byte alone is the subpart
        }
        utf8_[0] = c;
        utf8_have_ = 1;
        utf8_need_ = need;
        return true;
    }
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Only the second byte has narrower limits. They shut out overlong forms after e0 and f0,
    // surrogates after ed, and values above U+10FFFF after f4.
    if (utf8_have_ == 1) {
        const unsigned char lead = utf8_[0];
        low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
    }
    if (c < low || c > high) {
        // The bytes so far are the maximal subpart; this byte starts whatever comes next.
        return bad(true);
    }
    utf8_[utf8_have_++] = c;
    if (utf8_have_ == utf8_need_) {
        emit(std::string_view(reinterpret_cast<const char*>(utf8_), utf8_need_), false);
        utf8_need_ = 0;
    }
    return true;
}

bool json_members_reader::step_escape(unsigned char c) {
    if (escape_ == 1) {
        if (c == 'u') {
            escape_ = 2;
            unit_ = 0;
            return true;
        }
        char plain = 0;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            plain = static_cast<char>(c);
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        default:
            fail("unknown escape \\" + std::string(1, static_cast<char>(c)));
            return true;
        }
        escape_ = 0;
        // The backslash left a waiting high surrogate in place. This escape is not a low half, so
        // the replacement must precede its character.
        flush_high();
        emit(std::string_view(&plain, 1), false);
        return true;
    }
    const int v = hex_value(c);
    if (v < 0) {
        fail("unexpected " + shown(c) + " in a \\u escape");
        return true;
    }
    unit_ = unit_ * 16 + static_cast<char32_t>(v);
    // escape_ goes from 2 up by one per hex digit, so it reaches 6 after the fourth.
    if (++escape_ == 6) {
        escape_ = 0;
        unit(unit_);
    }
    return true;
}

void json_members_reader::unit(char32_t u) {
    const bool low = u >= 0xdc00 && u <= 0xdfff;
    if (high_ != 0) {
        if (low) {
            // Each half gives ten bits: d83d and de00 make 0x10000 + 0xf400 + 0x200 = 0x1f600.
            const char32_t c = 0x10000 + ((high_ - 0xd800) << 10) + (u - 0xdc00);
            high_ = 0;
            std::string text;
            append_utf8(text, c);
            emit(text, false);
            return;
        }
        // The waiting half is given up even if another high half follows. That one then waits in
        // its turn.
        flush_high();
    }
    if (u >= 0xd800 && u <= 0xdbff) {
        high_ = u;
    } else if (low) {
        emit(replacement_character, false); // a low half with no high half before it
    } else {
        std::string text;
        append_utf8(text, u);
        emit(text, false);
    }
}

void json_members_reader::flush_high() {
    if (high_ != 0) {
        high_ = 0;
        emit(replacement_character, false); // a high half with no low half after it
    }
}

void json_members_reader::string_done() {
    if (is_key_) {
        named_ = -1;
        // Names are compared after decoding, so a key spelled with escapes still matches. A key
        // that overflowed is never looked up, because key_ may then lack parts of it.
        if (role_ == role::key && !key_too_long_) {
            const auto it = std::find(names_.begin(), names_.end(), key_);
            if (it != names_.end()) {
                named_ = static_cast<int>(it - names_.begin());
            }
        }
        state_ = state::colon;
        return;
    }
    target_ = nullptr;
    value_done();
}

// Text that must stay whole, such as an encoded character, comes with divisible false. Runs of
// plain ASCII may be split at any byte.
void json_members_reader::emit(std::string_view text, bool divisible) {
    if (role_ == role::key) {
        if (key_.size() + text.size() > key_keep) {
            key_too_long_ = true;
        } else {
            key_ += text;
        }
        return;
    }
    if (role_ != role::kept || target_->cut) {
        return;
    }
    // This cannot wrap around, because the value never grows past keep_.
    const std::size_t room = keep_ - target_->value.size();
    if (text.size() <= room) {
        target_->value += text;
        return;
    }
    if (divisible) {
        target_->value += text.substr(0, room);
    }
    // Once set, later text is dropped even if it would fit, so the value stays an unbroken
    // beginning of the string. With 4095 of 4096 bytes used, a three-byte character is left out
    // whole and the value stays at 4095.
    target_->cut = true;
}

// Marks the member for stray bytes only. Unpaired surrogate escapes call emit() directly and leave
// repaired unset.
void json_members_reader::emit_replacement() {
    if (role_ == role::kept) {
        target_->repaired = true;
    }
    emit(replacement_character, false);
}

// The result of feed() can be ignored because finish() reports the same failure. Nothing resets a
// reader, so each text needs a new one.
json_shape read_json_members(json_members_reader& reader, std::string_view text) {
    reader.feed(text);
    return reader.finish();
}

} // namespace vesk
