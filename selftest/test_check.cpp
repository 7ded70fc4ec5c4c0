#include "support/check.hpp"

#include <gtest/gtest.h>

using namespace hook_chain;

namespace {

std::string failure_text(auto&& body) {
    try {
        body();
    } catch (const check_failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

} // namespace

TEST(Checks, MessagesHaveTheDocumentedForms) {
    EXPECT_EQ(failure_text([] { check(false, ".idle-ready should be set by hook-idle"); }),
              ".idle-ready should be set by hook-idle");
    EXPECT_EQ(failure_text([] { check_assertion(false, "!perch.join(\".idle-ready\").exists()"); }),
              "assertion failed: !perch.join(\".idle-ready\").exists()");
    EXPECT_EQ(failure_text([] { check_eq(1, 0, "hook-check should always exit 0"); }),
              "hook-check should always exit 0: expected 0, got 1");
    EXPECT_EQ(failure_text([] { check_eq(-1, 0); }), "assertion failed: expected 0, got -1");
    EXPECT_EQ(failure_text([] { check_eq(std::string("a\"b"), std::string("ab")); }),
              "assertion failed: expected \"ab\", got \"a\\\"b\"");
}

TEST(Checks, PassingChecksDoNothingAndFailuresKnowTheirPlace) {
    EXPECT_NO_THROW(check(true, "x"));
    EXPECT_NO_THROW(check_assertion(true, "x"));
    EXPECT_NO_THROW(check_eq(std::int64_t{1}, std::int64_t{1}, "x"));
    const int line = __LINE__ + 2;
    try {
        check(false, "x");
    } catch (const check_failure& failure) {
        EXPECT_EQ(failure.where().line(), static_cast<unsigned>(line));
        EXPECT_NE(std::string(failure.where().file_name()).find("test_check.cpp"),
                  std::string::npos);
    }
}
