/*
 * Pins down the text, comparison rules and source location of the check helpers. Most cases run a
 * check in a lambda and compare the thrown message as a whole string, so any change of wording,
 * quoting or argument order shows up here. The last test catches the exception itself, because it
 * needs the location as well as the text.
 */
#include "support/check.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>

using namespace hook_chain;

namespace {

// Only check_failure is turned into text; another exception type escapes and fails the calling
// test. A body that returns normally yields a marker that matches none of the expected messages.
std::string failure_text(auto&& body) {
    try {
        body();
    } catch (const check_failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

} // namespace

TEST(checks, messages_have_the_documented_forms) {
    EXPECT_EQ(failure_text([] { check(false, ".idle-ready should be set by hook-idle"); }),
              ".idle-ready should be set by hook-idle");
    EXPECT_EQ(failure_text([] { check_assertion(false, "!perch.join(\".idle-ready\").exists()"); }),
              "assertion failed: !perch.join(\".idle-ready\").exists()");
    // The first argument is reported as got and the second as expected; without a label the
    // message opens with "assertion failed".
    EXPECT_EQ(failure_text([] { check_eq(1, 0, "hook-check should always exit 0"); }),
              "hook-check should always exit 0: expected 0, got 1");
    EXPECT_EQ(failure_text([] { check_eq(-1, 0); }), "assertion failed: expected 0, got -1");
    EXPECT_EQ(failure_text([] { check_eq(std::string("a\"b"), std::string("ab")); }),
              "assertion failed: expected \"ab\", got \"a\\\"b\"");
}

TEST(checks, equality_compares_integers_of_any_two_types_by_value) {
    EXPECT_NO_THROW(check_eq(std::int64_t{1}, 1, "x"));
    EXPECT_NO_THROW(check_eq(std::size_t{0}, 0));
    EXPECT_NO_THROW(check_eq(std::uint16_t{200}, 200L));
    // Converted to one type, -1 would equal the largest unsigned value.
    EXPECT_EQ(failure_text([] { check_eq(-1, std::numeric_limits<std::size_t>::max()); }),
              "assertion failed: expected 18446744073709551615, got -1");
    EXPECT_EQ(failure_text([] { check_eq(std::numeric_limits<std::uint64_t>::max(), -1, "n"); }),
              "n: expected -1, got 18446744073709551615");
    EXPECT_NO_THROW(check_eq(std::string("ab"), "ab"));
    EXPECT_EQ(failure_text([] { check_eq(std::string_view("a"), std::string("b")); }),
              "assertion failed: expected \"b\", got \"a\"");
}

TEST(checks, passing_checks_do_nothing_and_failures_know_their_place) {
    EXPECT_NO_THROW(check(true, "x"));
    EXPECT_NO_THROW(check_assertion(true, "x"));
    EXPECT_NO_THROW(check_eq(std::int64_t{1}, std::int64_t{1}, "x"));
    // Must stay exactly two lines above the check call: a line inserted between them shifts the
    // expected number.
    const int line = __LINE__ + 2;
    try {
        check(false, "x");
        FAIL() << "check(false) returned";
    } catch (const check_failure& failure) {
        EXPECT_EQ(failure.where().line(), static_cast<unsigned>(line));
        EXPECT_NE(std::string(failure.where().file_name()).find("test_check.cpp"),
                  std::string::npos);
    }
}
