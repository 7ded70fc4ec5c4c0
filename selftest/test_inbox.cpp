/*
 * Checks how inbox messages are named, written and counted. The name test feeds fixed instants so
 * that the whole text can be compared, then the real clock. The count test tries the predicate on
 * bare names first and then the same names as directory entries, so the two have to agree.
 */
#include "support/files.hpp"
#include "support/inbox.hpp"
#include "support/sandbox.hpp"

#include <filesystem>
#include <gtest/gtest.h>

using namespace hook_chain;
namespace fs = std::filesystem;

TEST(inbox_file, name_has_nineteen_digits_for_the_clocks_in_use) {
    using std::chrono::nanoseconds;
    // One followed by eighteen zeros is the smallest nineteen-digit count, so every value from
    // here to the signed maximum below has the same width and the names sort as text in time
    // order.
    EXPECT_EQ(inbox_file_name(nanoseconds{1'000'000'000'000'000'000}),
              "1000000000000000000-99999.msg"); // September 2001
    EXPECT_EQ(inbox_file_name(nanoseconds{9'223'372'036'854'775'807}),
              "9223372036854775807-99999.msg"); // 2262, the end of a signed count
    // The present has no fixed expected text, so only its shape is checked: the total length, and
    // the first non-digit at index 19.
    const auto now = std::chrono::duration_cast<nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const std::string name = inbox_file_name(now);
    EXPECT_EQ(name.size(), 19u + std::string_view("-99999.msg").size());
    EXPECT_EQ(name.find_first_not_of("0123456789"), 19u);
}

TEST(inbox_file, writes_exactly_one_line_feed_between_header_and_body) {
    const SandboxHome home = setup_home();
    const fs::path file =
        write_inbox_message(home.path(), "late-sender", "Late message for idle drain");
    EXPECT_TRUE(file.filename().string().ends_with("-99999.msg"));
    EXPECT_EQ(read_text_file(file), "__REPLY_TO__:late-sender\nLate message for idle drain");
}

TEST(inbox_count, counts_exactly_the_msg_extension) {
    // The expected values match std::filesystem's idea of an extension: a leading dot alone starts
    // none, so .msg does not count, while the second dot of ..msg does.
    struct inbox_case {
        std::string_view name;
        bool counts;
    } cases[] = {
        {"1-99999.msg", true}, {"a.b.msg", true},    {"..msg", true}, {".msg", false},
        {"b.MSG", false},      {"c.msg.tmp", false}, {"msg", false},  {"d.msg.", false},
        {"e.Msg", false},      {"f.msgx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_msg_extension(c.name), c.counts) << c.name;
    }

    const SandboxHome home = setup_home();
    for (const auto& c : cases) {
        write_file(home.path() / c.name, "x");
    }
    fs::create_directory(home.path() / "d.msg"); // any kind of entry counts
    // Only the name is read: a link that leads nowhere counts too.
    fs::create_symlink(home.path() / "nowhere", home.path() / "g.msg");
    // 3 counting files, 1 directory, 1 link; .claude (made by setup_home) does not count.
    EXPECT_EQ(count_msg_entries(home.path()), 5u);
}

TEST(inbox_count, missing_inbox_is_an_error) {
    const SandboxHome home = setup_home();
    // std::filesystem::filesystem_error derives from std::system_error and would pass as well; a
    // count of 0 would not.
    EXPECT_THROW(count_msg_entries(home.path() / "nope"), std::system_error);
}
