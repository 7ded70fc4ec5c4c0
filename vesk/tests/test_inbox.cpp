#include "inbox.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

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

// The inbox and the claim folder are listed together: a claimed file (left by a check that died)
// before an unclaimed one of the same name, directories never, and entries that are no file
// marked so that the check puts them aside. A user's file whose name only looks like a claim is
// an inbox file like any other.
TEST(inbox, lists_inbox_and_claimed_files_together_and_never_directories) {
    vesk_test::temp_dir dir;
    const auto inbox = dir.path() / "inbox";
    const auto claimed = dir.path() / ".vesk-claimed";
    std::filesystem::create_directories(inbox / "dir.msg");
    std::filesystem::create_directories(claimed);
    vesk_test::write_text(inbox / "200-99999.msg", "b");
    vesk_test::write_text(claimed / "100-99999.msg", "a");
    vesk_test::write_text(inbox / "100-99999.msg", "a newer file of the same name");
    vesk_test::write_text(inbox / "notes.msg.claimed", "a user's file: not a message");
    vesk_test::write_text(inbox / "300-99999.msg.unreadable", "c");
    vesk_test::write_text(inbox / "050-99999.msg.tmp", "partial");
    vesk_test::write_text(dir.path() / "outside.txt", "secret");
    std::filesystem::create_symlink(dir.path() / "outside.txt", inbox / "150-link.msg");
    ASSERT_EQ(::mkfifo((inbox / "250-fifo.msg").c_str(), 0644), 0);

    const vesk::directory opened_inbox(inbox, false);
    const vesk::directory opened_claimed(claimed, false);
    std::vector<std::tuple<std::string, bool, bool>> got;
    for (const auto& e : vesk::list_inbox(&opened_inbox, &opened_claimed)) {
        got.emplace_back(e.name, e.claimed, e.is_file);
    }
    EXPECT_EQ(got,
              (std::vector<std::tuple<std::string, bool, bool>>{{"100-99999.msg", true, true},
                                                                {"100-99999.msg", false, true},
                                                                {"150-link.msg", false, false},
                                                                {"200-99999.msg", false, true},
                                                                {"250-fifo.msg", false, false}}));
}

// Files come out oldest first by the decimal time before the first '-', compared as numbers
// (a name of more digits is later, however it sorts as text), ties by whole name, names without
// a time last.
TEST(inbox, lists_files_oldest_first_by_the_time_in_their_name) {
    vesk_test::temp_dir dir;
    const auto inbox = dir.path() / "inbox";
    std::filesystem::create_directories(inbox);
    for (const char* name :
         {"99-z.msg", "100-a.msg", "1000-a.msg", "0100-b.msg", "100-b.msg", "note.msg",
          "1700000000000000000-1.msg", "9-x-y.msg", "-5.msg", "abc-1.msg"}) {
        vesk_test::write_text(inbox / name, "m");
    }
    const vesk::directory opened(inbox, false);
    std::vector<std::string> got;
    for (const auto& e : vesk::list_inbox(&opened, nullptr)) {
        got.push_back(e.name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"9-x-y.msg", "99-z.msg", "0100-b.msg", "100-a.msg",
                                             "100-b.msg", "1000-a.msg", "1700000000000000000-1.msg",
                                             "-5.msg", "abc-1.msg", "note.msg"}));
}

// A claimed file goes back under its own name only while no newer file has taken it; otherwise
// it stays claimed (the next check hands it over) and the newer file is kept as it is.
TEST(inbox, put_back_never_replaces_a_newer_file) {
    vesk_test::temp_dir dir;
    const auto perch = dir.path();
    std::filesystem::create_directories(perch / "inbox");
    std::filesystem::create_directories(perch / ".vesk-claimed");
    vesk_test::write_text(perch / ".vesk-claimed" / "100-1.msg", "old");
    vesk_test::write_text(perch / "inbox" / "100-1.msg", "newer");
    vesk_test::write_text(perch / ".vesk-claimed" / "200-1.msg", "alone");
    vesk::taken_files taken;
    const vesk::directory opened(perch, false);
    taken.inbox.emplace(opened, "inbox");
    taken.claimed_dir.emplace(opened, ".vesk-claimed");
    taken.claimed = {{"100-1.msg"}, {"200-1.msg"}};
    std::vector<std::string> warnings;
    vesk::put_back(taken, [&](std::string_view m) { warnings.emplace_back(m); });
    EXPECT_EQ(vesk_test::read_text(perch / "inbox" / "100-1.msg"), "newer");
    EXPECT_EQ(vesk_test::read_text(perch / ".vesk-claimed" / "100-1.msg"), "old");
    EXPECT_EQ(vesk_test::read_text(perch / "inbox" / "200-1.msg"), "alone");
    EXPECT_FALSE(std::filesystem::exists(perch / ".vesk-claimed" / "200-1.msg"));
    EXPECT_TRUE(warnings.empty());
}

} // namespace
