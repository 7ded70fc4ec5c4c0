#include "inbox.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

TEST(inbox, only_the_exact_msg_extension_counts) {
    const std::pair<const char*, bool> cases[] = {
        {"1700000000000000000-99999.msg", true},
        {"a.b.msg", true},
        {"x.msg", true},
        {".msg", false},
        {"x.MSG", false},
        {"x.msg.tmp", false},
        {"x.msgs", false},
        {"msg", false},
        {"xmsg", false},
        {"x.", false},
    };
    for (const auto& [name, counts] : cases) {
        EXPECT_EQ(vesk::has_msg_extension(name), counts) << name;
    }
}

TEST(inbox, reply_to_header_gives_the_sender_and_the_rest_is_the_body) {
    struct parse_case {
        std::string content, sender, body;
    };
    const parse_case cases[] = {
        {"__REPLY_TO__:late-sender\nLate message for idle drain", "late-sender",
         "Late message for idle drain"},
        {"__REPLY_TO__:a\r\nwindows", "a", "windows"},
        {"__REPLY_TO__:a\nline\n__REPLY_TO__:b\nmore\n", "a", "line\n__REPLY_TO__:b\nmore\n"},
        {"__REPLY_TO__:only-header", "only-header", ""},
        {"__REPLY_TO__:\nbody", "unknown", "body"},
        {"no header here", "unknown", "no header here"},
        {"", "unknown", ""},
    };
    for (const auto& c : cases) {
        auto m = vesk::parse_inbox_message(c.content);
        EXPECT_EQ(m.sender, c.sender) << c.content;
        EXPECT_EQ(m.body, c.body) << c.content;
    }
}

TEST(inbox, lists_regular_msg_files_in_name_order) {
    vesk_test::temp_dir dir;
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox / "dir.msg");
    vesk_test::write_text(inbox / "200-99999.msg", "b");
    vesk_test::write_text(inbox / "100-99999.msg", "a");
    vesk_test::write_text(inbox / "050-99999.msg.tmp", "partial");
    vesk_test::write_text(dir.path() / "outside.txt", "secret");
    std::filesystem::create_symlink(dir.path() / "outside.txt", inbox / "link.msg");

    const auto files = vesk::list_inbox(inbox);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].filename(), "100-99999.msg");
    EXPECT_EQ(files[1].filename(), "200-99999.msg");

    EXPECT_TRUE(vesk::list_inbox(dir.path() / "missing").empty());
}

} // namespace
