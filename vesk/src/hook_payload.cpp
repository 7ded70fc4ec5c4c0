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
class fd_source {
public:
    // Not zero-filled: a hook usually gets a few hundred bytes, and clearing 64 KiB it never
    // uses would cost page faults on every prompt.
    explicit fd_source(int fd) : fd_(fd), buffer_(new char[buffer_size]) {}

    bool at_end() {
        if (pos_ < size_) {
            return false;
        }
        if (done_) {
            return true;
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
        return done_;
    }
    char current() const { return buffer_[pos_]; }
    void advance() { ++pos_; }
    bool saw_content() const { return saw_content_; }
    void skip_block() { pos_ = size_; }
    void drain() {
        while (!at_end()) {
            pos_ = size_;
        }
    }

private:
    static constexpr std::size_t buffer_size = 64 * 1024;
    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t size_ = 0;
    bool done_ = false;
    bool saw_content_ = false;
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
