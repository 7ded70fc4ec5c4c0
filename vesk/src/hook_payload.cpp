#include "hook_payload.hpp"

#include "fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool usable_session(std::string_view id) {
    if (id.empty() || id.size() > 256) {
        return false;
    }
    return std::none_of(id.begin(), id.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// SAX events of a payload: keeps the two top-level string members the tool uses and lets
// everything else (a prompt of many MiB) pass without building a document. Duplicate keys
// resolve as a parsed document would: the last one counts.
class payload_reader {
public:
    using json = nlohmann::json;

    explicit payload_reader(const warn_fn& warn) : warn_(warn) {}

    bool null() { return value(nullptr, false); }
    bool boolean(bool) { return value(nullptr, true); }
    bool number_integer(json::number_integer_t) { return value(nullptr, true); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr, true); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr, true); }
    bool binary(json::binary_t&) { return value(nullptr, true); }
    bool string(json::string_t& text) { return value(&text, false); }
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            top_is_object = true;
        } else {
            value(nullptr, true);
        }
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(nullptr, true);
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            member_ = name == "session_id"        ? &payload.session_id
                      : name == "hook_event_name" ? &payload.event
                                                  : nullptr;
            member_name_ = member_ != nullptr ? name : std::string();
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool top_is_object = false;
    hook_payload payload;

private:
    bool value(json::string_t* text, bool wrong_type) {
        if (depth_ == 1 && member_ != nullptr) {
            const bool is_event = member_ == &payload.event;
            if (is_event) {
                payload.event_unreadable = text == nullptr;
            }
            if (text != nullptr) {
                *member_ = std::move(*text);
            } else {
                member_->reset();
                if (wrong_type && !is_event) { // the hook says what it does with the event
                    warn_("ignoring hook payload member " + member_name_ + ": not a string");
                }
            }
            member_ = nullptr;
        }
        return true;
    }

    const warn_fn& warn_;
    int depth_ = 0;
    std::optional<std::string>* member_ = nullptr;
    std::string member_name_;
};

// Standard input as an input iterator for the parser, read in large blocks so that a payload of
// tens of MiB costs a few hundred reads. Notes whether anything but white space came.
//
// The parser holds a whole string token while it reads one, and a prompt may be a single string
// of tens of MiB. The members the tool keeps are short, so every string literal is cut to its
// first `string_keep` bytes (at a character boundary, never inside an escape) and the rest is
// skipped up to its closing quote: memory stays bounded whatever the payload, and any string that
// was cut is still longer than any session id or event name the tool accepts.
class fd_source {
public:
    // Not zero-filled: a hook usually gets a few hundred bytes, and clearing 64 KiB it never
    // uses would cost page faults on every prompt.
    explicit fd_source(int fd) : fd_(fd), buffer_(new char[buffer_size]) {}

    bool at_end() {
        for (;;) {
            if (pos_ == size_ && !fill()) {
                return true;
            }
            if (pos_ == size_) {
                continue;
            }
            const char c = buffer_[pos_];
            if (cut_pending_ && !skipping_) {
                // A continuation byte belongs to the character already passed on.
                if ((static_cast<unsigned char>(c) & 0xc0) == 0x80) {
                    return false;
                }
                cut_pending_ = false;
                skipping_ = true;
            }
            if (!skipping_) {
                return false;
            }
            if (!skip_escape_ && c == '"') {
                skipping_ = false; // the closing quote is passed on
                return false;
            }
            skip_escape_ = !skip_escape_ && c == '\\';
            ++pos_;
        }
    }
    char current() const { return buffer_[pos_]; }
    void advance() { track(buffer_[pos_++]); }
    bool saw_content() const { return saw_content_; }
    void skip_block() { pos_ = size_; }
    void drain() {
        skipping_ = false;
        cut_pending_ = false;
        while (!at_end()) {
            pos_ = size_;
        }
    }

private:
    static constexpr std::size_t buffer_size = 64 * 1024;
    static constexpr std::size_t string_keep = 4096;

    // Reads the next block; false at the end of the input.
    bool fill() {
        if (done_) {
            return false;
        }
        ssize_t n = retry_on_eintr([&] { return ::read(fd_, buffer_.get(), buffer_size); });
        if (n < 0) {
            if (errno == EBADF) { // a host that gave no input at all
                n = 0;
            } else {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot read standard input");
            }
        }
        pos_ = 0;
        size_ = static_cast<std::size_t>(n);
        done_ = n == 0;
        if (!saw_content_) {
            saw_content_ = std::any_of(buffer_.get(), buffer_.get() + n,
                                       [](char c) { return !is_blank_char(c); });
        }
        return !done_;
    }

    static unsigned hex_value(char c) noexcept {
        if (c >= '0' && c <= '9') {
            return static_cast<unsigned>(c - '0');
        }
        if (c >= 'a' && c <= 'f') {
            return static_cast<unsigned>(c - 'a' + 10);
        }
        if (c >= 'A' && c <= 'F') {
            return static_cast<unsigned>(c - 'A' + 10);
        }
        return 0;
    }

    // Follows the lexical state of the character just passed to the parser.
    void track(char c) {
        if (!in_string_) {
            if (c == '"') {
                in_string_ = true;
                kept_ = 0;
                after_backslash_ = false;
                hex_left_ = 0;
                high_surrogate_ = false;
            }
            return;
        }
        if (hex_left_ > 0) {
            hex_ = hex_ * 16 + hex_value(c);
            if (--hex_left_ == 0) {
                // Cutting between the halves of a surrogate pair would make the string invalid.
                high_surrogate_ = hex_ >= 0xd800 && hex_ <= 0xdbff;
            }
        } else if (after_backslash_) {
            after_backslash_ = false;
            if (c == 'u') {
                hex_left_ = 4;
                hex_ = 0;
            } else {
                high_surrogate_ = false;
            }
        } else if (c == '\\') {
            after_backslash_ = true;
        } else if (c == '"') {
            in_string_ = false;
            return;
        } else {
            high_surrogate_ = false;
        }
        ++kept_;
        if (kept_ >= string_keep && hex_left_ == 0 && !after_backslash_ && !high_surrogate_) {
            cut_pending_ = true;
        }
    }

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool done_ = false;
    bool saw_content_ = false;
    // The string literal being passed on.
    bool in_string_ = false;
    bool after_backslash_ = false;
    unsigned hex_left_ = 0;
    unsigned hex_ = 0;
    bool high_surrogate_ = false;
    std::size_t kept_ = 0;
    // The rest of a long string literal, dropped up to its closing quote.
    bool cut_pending_ = false;
    bool skipping_ = false;
    bool skip_escape_ = false;
};

class fd_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;

    fd_iterator() = default;
    explicit fd_iterator(fd_source& source) : source_(&source) {}

    char operator*() const { return source_->current(); }
    fd_iterator& operator++() {
        source_->advance();
        return *this;
    }
    fd_iterator operator++(int) {
        auto copy = *this;
        source_->advance();
        return copy;
    }
    bool operator==(const fd_iterator& other) const { return ended() == other.ended(); }
    bool operator!=(const fd_iterator& other) const { return !(*this == other); }

private:
    bool ended() const { return source_ == nullptr || source_->at_end(); }

    fd_source* source_ = nullptr;
};

template <typename Iterator>
hook_payload parse_payload(Iterator first, Iterator last, const warn_fn& warn) {
    payload_reader reader(warn);
    const bool parsed = nlohmann::json::sax_parse(first, last, &reader);
    if (!parsed) {
        warn("hook payload is not JSON; using VESK_SESSION_ID");
        return {};
    }
    if (!reader.top_is_object) {
        warn("hook payload is not a JSON object; using VESK_SESSION_ID");
        return {};
    }
    return std::move(reader.payload);
}

} // namespace

hook_payload parse_hook_payload(std::string_view text, const warn_fn& warn) {
    if (std::all_of(text.begin(), text.end(), is_blank_char)) {
        return {};
    }
    return parse_payload(text.begin(), text.end(), warn);
}

hook_payload read_hook_payload(int fd, const warn_fn& warn) {
    fd_source source(fd);
    // Blank input is no payload; the parser would call it an error only after reading it all.
    while (!source.at_end() && !source.saw_content()) {
        source.skip_block();
    }
    if (!source.saw_content()) {
        return {};
    }
    auto payload = parse_payload(fd_iterator(source), fd_iterator(), warn);
    // A host must never block writing the rest of a payload the tool gave up on.
    source.drain();
    return payload;
}

std::optional<std::string> choose_session(const hook_payload& payload, const char* env_session,
                                          const warn_fn& warn) {
    if (payload.session_id) {
        if (usable_session(*payload.session_id)) {
            return payload.session_id;
        }
        warn("ignoring unusable session_id in hook payload");
    }
    if (env_session != nullptr && *env_session != '\0') {
        if (usable_session(env_session)) {
            return std::string(env_session);
        }
        warn("ignoring unusable VESK_SESSION_ID");
    }
    return std::nullopt;
}

} // namespace vesk
