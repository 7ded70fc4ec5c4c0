// Checks that abort a case. A failed check throws `check_failure`, which the runner catches per
// case and reports with its message and the place of the check; nothing else throws it.
#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hook_chain {

class check_failure : public std::runtime_error {
public:
    check_failure(std::string message, std::source_location where);
    // The whole message, also past a NUL byte that what() would stop at.
    const std::string& message() const noexcept { return message_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

// Aborts the case with `message`.
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Condition check: aborts with `message` when `condition` is false.
void check(bool condition, std::string_view message,
           std::source_location where = std::source_location::current());

// Condition check without a message of its own: the failure text is "assertion failed: " and
// the condition as it is written in the case's description.
void check_assertion(bool condition, std::string_view condition_text,
                     std::source_location where = std::source_location::current());

// The form in which an equality check prints a value.
std::string show(std::int64_t value);
std::string show(std::string_view value);

// Equality check: on failure the text is "<message>: expected <e>, got <a>", or
// "assertion failed: expected <e>, got <a>" without a message.
template <typename T>
requires std::integral<T> || std::convertible_to<T, std::string_view>
void check_eq(const T& actual, const T& expected, std::string_view message = {},
              std::source_location where = std::source_location::current()) {
    if (actual == expected)
        return;
    std::string text = message.empty() ? std::string("assertion failed") : std::string(message);
    if constexpr (std::integral<T>)
        text += ": expected " + show(static_cast<std::int64_t>(expected)) + ", got " +
                show(static_cast<std::int64_t>(actual));
    else
        text += ": expected " + show(std::string_view(expected)) + ", got " +
                show(std::string_view(actual));
    fail(std::move(text), where);
}

} // namespace hook_chain
