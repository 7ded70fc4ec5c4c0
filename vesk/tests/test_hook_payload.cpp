#include "hook_payload.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

struct payload_case {
    std::string text;
    std::optional<std::string> session;
    std::optional<std::string> event;
    bool warns;
};

TEST(hook_payload, parses_what_the_host_sends_and_reports_the_rest) {
    const payload_case cases[] = {
        {"", std::nullopt, std::nullopt, false}, // hosts may send nothing at all
        {" \n\t", std::nullopt, std::nullopt, false},
        {R"({"session_id":"s-1"})", "s-1", std::nullopt, false},
        {R"({"session_id":"s-1","hook_event_name":"Stop"})", "s-1", "Stop", false},
        {R"({"hook_event_name":"Stop","extra":[1,{}]})", std::nullopt, "Stop", false},
        {"{\"session_id\":\"s-1\"}\n", "s-1", std::nullopt, false},
        {"not json", std::nullopt, std::nullopt, true},
        {R"({"session_id":"s-1")", std::nullopt, std::nullopt, true},
        {R"(["s-1"])", std::nullopt, std::nullopt, true},
        {R"("s-1")", std::nullopt, std::nullopt, true},
        {R"({"session_id":42})", std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        auto payload =
            vesk::parse_hook_payload(c.text, [&](std::string_view m) { warnings.emplace_back(m); });
        EXPECT_EQ(payload.session_id, c.session) << "payload: " << c.text;
        EXPECT_EQ(payload.event, c.event) << "payload: " << c.text;
        EXPECT_EQ(!warnings.empty(), c.warns) << "payload: " << c.text;
    }
}

TEST(hook_payload, payload_session_wins_and_unusable_ids_fall_back_to_the_environment) {
    std::vector<std::string> warnings;
    auto warn = [&](std::string_view m) { warnings.emplace_back(m); };
    vesk::hook_payload with{"from-payload", std::nullopt};
    vesk::hook_payload without{};
    vesk::hook_payload broken{"bad\nid", std::nullopt};

    EXPECT_EQ(vesk::choose_session(with, "from-env", warn), "from-payload");
    EXPECT_EQ(vesk::choose_session(without, "from-env", warn), "from-env");
    EXPECT_EQ(vesk::choose_session(without, nullptr, warn), std::nullopt);
    EXPECT_EQ(vesk::choose_session(without, "", warn), std::nullopt);
    EXPECT_TRUE(warnings.empty());

    EXPECT_EQ(vesk::choose_session(broken, "from-env", warn), "from-env");
    EXPECT_EQ(warnings.size(), 1u);
}

} // namespace
