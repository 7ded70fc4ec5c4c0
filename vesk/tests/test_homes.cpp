/*
 * Checks which names count as a single path component, that building a perch path rejects the
 * others with an exception, and how the data home is picked from two environment values.
 */
#include "homes.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

struct component_case {
    std::string name;
    bool safe;
};

TEST(homes, only_single_safe_components_name_a_perch) {
    // Dots are refused at the front but not inside a name, and 255 bytes pass where 256 fail. The
    // NUL case gives its length, 8, because a plain literal would end at the NUL and test just
    // "nul".
    const component_case cases[] = {
        {"msg-agent", true},
        {"A.b_c-9", true},
        {"a..b", true},
        {std::string(255, 'a'), true},
        {"", false},
        {".", false},
        {"..", false},
        {".hidden", false},
        {"a/b", false},
        {"../escape", false},
        {"x/..", false},
        {"/abs", false},
        {"a\\b", false},
        {"sp ace", false},
        {std::string("nul\0byte", 8), false},
        {"caf\xc3\xa9", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vesk::is_safe_component(c.name), c.safe) << "name: " << c.name;
    }
}

TEST(homes, perch_refuses_an_unsafe_agent_and_names_it) {
    vesk::data_home home("/data");
    EXPECT_EQ(home.perch("msg-agent"), "/data/veskery/msg-agent");
    try {
        (void)home.perch("../escape");
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("'../escape'"), std::string::npos) << e.what();
    }
}

TEST(homes, data_home_prefers_zop_home_then_home) {
    EXPECT_EQ(vesk::data_home_from_env("/z", "/h"), "/z");
    // An empty first value counts as unset, so the second is used with "/.zop" appended.
    EXPECT_EQ(vesk::data_home_from_env("", "/h"), "/h/.zop");
    EXPECT_EQ(vesk::data_home_from_env(nullptr, "/h"), "/h/.zop");
    EXPECT_THROW((void)vesk::data_home_from_env(nullptr, nullptr), std::runtime_error);
    EXPECT_THROW((void)vesk::data_home_from_env("", ""), std::runtime_error);
}

} // namespace
