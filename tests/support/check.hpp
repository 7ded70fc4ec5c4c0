// Checks that abort a case. A failed check throws `check_failure`, which the runner catches per
// case and reports with its message and the place of the check; nothing else throws it.
#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

void check(bool condition, std::string_view message,
           std::source_location where = std::source_location::current());

// Condition check without a message of its own: the failure text is "assertion failed: " and
// the condition as it is written in the case's description.
void check_assertion(bool condition, std::string_view condition_text,
                     std::source_location where = std::source_location::current());

// The form in which an equality check prints a value.
std::string show(std::int64_t value);
std::string show(std::uint64_t value);
std::string show(std::string_view value);

// Integer types that std::cmp_equal compares by value; bool and the character types are not.
template <typename T>
concept integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
    !std::same_as<T, signed char> && !std::same_as<T, unsigned char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

// Equality check: on failure the text is "<message>: expected <e>, got <a>", or
// "assertion failed: expected <e>, got <a>" without a message. Integers of any two types
// compare by value, so -1 never equals an unsigned maximum.
template <typename A, typename E>
requires(integer<A>&& integer<E>) ||
    (std::convertible_to<const A&, std::string_view> &&
     std::convertible_to<const E&,
                         std::string_view>)void check_eq(const A& actual, const E& expected,
                                                         std::string_view message = {},
                                                         std::source_location where =
                                                             std::source_location::current()) {
    std::string text = message.empty() ? std::string("assertion failed") : std::string(message);
    if constexpr (integer<A>) {
        if (std::cmp_equal(actual, expected)) {
            return;
        }
        auto shown = [](auto value) {
            if constexpr (std::is_signed_v<decltype(value)>) {
                return show(static_cast<std::int64_t>(value));
            } else {
                return show(static_cast<std::uint64_t>(value));
            }
        };
        text += ": expected " + shown(expected) + ", got " + shown(actual);
    } else {
        if (std::string_view(actual) == std::string_view(expected)) {
            return;
        }
        text += ": expected " + show(std::string_view(expected)) + ", got " +
                show(std::string_view(actual));
    }
    fail(std::move(text), where);
}

} // namespace hook_chain
