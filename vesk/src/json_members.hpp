// One JSON text read as a stream, for the few top-level members vesk needs out of it: a hook
// payload's session and event, a registration's session. The grammar is RFC 8259's, strictly
// (numbers of any size, nesting of any depth, nothing after the value but white space), with the
// two allowances common decoders make: an escaped UTF-16 surrogate that is not half of a pair
// reads as U+FFFD (hosts whose strings are UTF-16 write one when they cut a text inside a pair),
// and a leading UTF-8 byte order mark is skipped. Bytes that are not UTF-8 inside a string make
// the text malformed or, where the caller asks, read as U+FFFD (one per maximal subpart) with the
// member marked as repaired. Memory stays bounded whatever the text: a member keeps at most
// `keep` bytes of its string. Throws only std::bad_alloc.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct json_member {
    enum class kind : unsigned char { absent, string, other };
    kind type = kind::absent;
    std::string value;     // a string's text, at most the reader's `keep` bytes of it
    bool cut = false;      // the string was longer than that
    bool repaired = false; // it held bytes that are not UTF-8, read as U+FFFD
};

enum class json_shape : unsigned char {
    blank,     // nothing but white space
    object,    // an object, whose members were read
    other,     // a JSON text that is not an object
    malformed, // not a JSON text
};

class json_members_reader {
public:
    enum class bad_bytes : unsigned char { malformed, replaced };

    // Keeps the top-level members named `names`; of duplicates, the last counts, as in a parsed
    // document.
    json_members_reader(std::initializer_list<std::string_view> names, bad_bytes policy,
                        std::size_t keep = 4096);

    // Reads the next piece of the text; false once it is known to be malformed, after which the
    // rest need not be given.
    bool feed(std::string_view piece);
    // Ends the text and says what it was.
    json_shape finish();

    // The member named by the constructor's `index`th name.
    const json_member& member(std::size_t index) const { return members_[index]; }
    // Why the text is malformed, with the byte where it went wrong; empty otherwise.
    const std::string& problem() const noexcept { return problem_; }

private:
    enum class state : unsigned char {
        value,        // a value must come
        value_or_end, // after '[': a value or ']'
        key_or_end,   // after '{': a key or '}'
        key,          // after ',' in an object
        colon,
        after_value, // ',' or the end of the container, or at the top the end of the text
        string,
        number,
        literal,
        done,
        failed,
    };
    enum class role : unsigned char { skipped, key, kept };

    bool step(unsigned char c); // false: `c` must be read again in the new state
    bool step_string(unsigned char c);
    bool step_escape(unsigned char c);
    bool step_utf8(unsigned char c);
    bool step_number(unsigned char c);
    void start_value(unsigned char c);
    void value_done();
    void string_done();
    void unit(char32_t u);
    void flush_high();
    void emit(std::string_view text, bool divisible);
    void emit_replacement();
    void fail(std::string_view why);

    std::vector<std::string_view> names_;
    std::vector<json_member> members_;
    bad_bytes policy_;
    std::size_t keep_;

    state state_ = state::value;
    std::string problem_;
    std::size_t position_ = 0; // offset of the byte being read
    bool started_ = false;     // a value has begun
    bool top_object_ = false;
    std::size_t bom_ = 0;     // bytes of a leading byte order mark matched
    std::vector<bool> stack_; // the open containers, true for an object

    // The string being read.
    role role_ = role::skipped;
    bool is_key_ = false;
    json_member* target_ = nullptr;
    std::string key_;
    bool key_too_long_ = false;
    int named_ = -1;        // the member the last top-level key names
    unsigned escape_ = 0;   // 0 none, 1 after a backslash, 2 to 5 reading hex digits
    char32_t unit_ = 0;     // the \u escape being read
    char32_t high_ = 0;     // a high surrogate waiting for its low half
    unsigned char utf8_[4]; // a multi-byte character being read
    unsigned utf8_have_ = 0;
    unsigned utf8_need_ = 0; // its whole length; 0 when none is being read

    unsigned char number_ = 0; // where in the number's grammar
    std::string_view literal_;
    std::size_t literal_at_ = 0;
};

// Reads a whole text at once.
json_shape read_json_members(json_members_reader& reader, std::string_view text);

} // namespace vesk
