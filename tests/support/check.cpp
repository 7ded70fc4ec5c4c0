/*
 * Turns a failed condition into a check_failure that carries its text and the place of the check,
 * and formats the values that check_eq in the header prints; each check here throws through fail.
 */
#include "check.hpp"

namespace hook_chain {

// The base class is initialised first and copies the text, so moving it into message_ afterwards
// is sound.
check_failure::check_failure(std::string message, std::source_location where)
    : std::runtime_error(message), message_(std::move(message)), where_(where) {}

void fail(std::string message, std::source_location where) {
    throw check_failure(std::move(message), where);
}

void check(bool condition, std::string_view message, std::source_location where) {
    if (!condition) {
        // Passes the caller's place on; left to its default, it would name this line instead of
        // the failed check.
        fail(std::string(message), where);
    }
}

void check_assertion(bool condition, std::string_view condition_text, std::source_location where) {
    if (!condition) {
        fail("assertion failed: " + std::string(condition_text), where);
    }
}

std::string show(std::int64_t value) {
    return std::to_string(value);
}

std::string show(std::uint64_t value) {
    return std::to_string(value);
}

// Escapes only quotes and backslashes, so a"b is shown as "a\"b"; line breaks and control
// characters go through unchanged.
std::string show(std::string_view value) {
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + '"';
}

} // namespace hook_chain
