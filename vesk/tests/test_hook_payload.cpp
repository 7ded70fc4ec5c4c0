#include "hook_payload.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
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

// The payload streamed from a pipe, the way the host hands it over: its size does not matter,
// and only the top-level members count.
TEST(hook_payload, read_from_a_pipe_whatever_its_size) {
    struct row {
        std::string text;
        std::optional<std::string> session;
        std::optional<std::string> event;
        bool warns;
    };
    const std::string prompt(2 * 1024 * 1024, 'p');
    const row rows[] = {
        {R"({"prompt":")" + prompt + R"(","session_id":"s-1","hook_event_name":"Stop"})", "s-1",
         "Stop", false},
        {R"({"session_id":"s-0","tool":{"session_id":"inner"},"session_id":"s-1"})", "s-1",
         std::nullopt, false},
        {std::string(100 * 1024, ' ') + R"({"session_id":"s-1"})", "s-1", std::nullopt, false},
        {std::string(100 * 1024, '\n'), std::nullopt, std::nullopt, false},
        {R"({"session_id":"s-1","prompt":")" + prompt, std::nullopt, std::nullopt, true},
        {R"({"session_id":"s-1"} trailing)", std::nullopt, std::nullopt, true},
    };
    // Long strings are passed to the parser cut short; wherever the cut falls (inside an escape,
    // a surrogate pair or a multi-byte character, before an escaped quote) the rest of the
    // payload must read as it would whole.
    std::vector<row> long_strings;
    for (const std::string unit :
         {"\\u00e9", "\\ud83d\\ude00", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\\"", "\\\\", "a\\n"}) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            std::string text(4090 + offset, 'p');
            while (text.size() < 3 * 4096) {
                text += unit;
            }
            long_strings.push_back({R"({"prompt":")" + text + R"(",")" + text +
                                        R"(":1,"session_id":"s-1","hook_event_name":"Stop"})",
                                    "s-1", "Stop", false});
        }
    }

    std::vector<row> all(std::begin(rows), std::end(rows));
    all.insert(all.end(), long_strings.begin(), long_strings.end());
    for (const auto& r : all) {
        SCOPED_TRACE(r.text.substr(0, 60) + " ... " +
                     r.text.substr(r.text.size() > 4200 ? 4080 : 0, 40));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            std::string_view rest = r.text;
            while (!rest.empty()) {
                const auto n = ::write(fds[1], rest.data(), rest.size());
                if (n <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::close(fds[1]);
        });
        std::vector<std::string> warnings;
        auto payload =
            vesk::read_hook_payload(fds[0], [&](std::string_view m) { warnings.emplace_back(m); });
        writer.join();
        ::close(fds[0]);
        EXPECT_EQ(payload.session_id, r.session);
        EXPECT_EQ(payload.event, r.event);
        EXPECT_EQ(!warnings.empty(), r.warns);
    }
    // No standard input at all is no payload.
    std::vector<std::string> warnings;
    auto none = vesk::read_hook_payload(-1, [&](std::string_view m) { warnings.emplace_back(m); });
    EXPECT_EQ(none.session_id, std::nullopt);
    EXPECT_TRUE(warnings.empty());
}

} // namespace
