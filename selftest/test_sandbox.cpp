#include "support/check.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    return names;
}

} // namespace

TEST(setup_home, writes_the_host_files_byte_for_byte) {
    const SandboxHome home = setup_home();
    EXPECT_EQ(read_text_file(home.path() / ".claude" / "settings.json"),
              R"({"env":{"VESK":")" + tool_path().string() + R"(","LIVE":")" +
                  tool_path().string() + R"( live"},"hooks":{}})");
    EXPECT_EQ(read_text_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
              R"({"ids":[],"last_used":""})");
    EXPECT_EQ(entries(home.path()), std::set<std::string>{".claude/"});
}

TEST(setup_home, settings_carry_the_path_unescaped) {
    EXPECT_EQ(
        host_settings_text("C:/Program Files/vesk.exe"),
        R"({"env":{"VESK":"C:/Program Files/vesk.exe","LIVE":"C:/Program Files/vesk.exe live"},"hooks":{}})");
}

TEST(setup_home, each_home_is_fresh_and_goes_away_with_its_handle) {
    fs::path first, second;
    {
        const SandboxHome a = setup_home();
        const SandboxHome b = setup_home();
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_TRUE(first.filename().string().starts_with("hook_chain-"));
        create_perch(a.path(), "x-agent", "s");
        // Even a read-only directory inside does not stop the removal.
        fs::permissions(a.path() / ".zop" / "veskery",
                        fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST(setup_home, failing_case_removes_its_home_unless_kept) {
    fs::path removed, kept;
    CaseJournal journal;
    {
        JournalScope scope(journal);
        try {
            const SandboxHome home = setup_home();
            removed = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        configure_run({std::chrono::seconds{30}, true});
        try {
            const SandboxHome home = setup_home();
            kept = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        configure_run({});
    }
    EXPECT_FALSE(fs::exists(removed));
    ASSERT_TRUE(fs::exists(kept));
    EXPECT_EQ(journal.kept_sandboxes, std::vector<fs::path>{kept});
    fs::remove_all(kept);
}

TEST(create_perch, builds_the_whole_chain_with_exactly_three_entries) {
    const SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "empty-agent", "test-session-empty-001");
    EXPECT_EQ(perch, home.path() / ".zop" / "veskery" / "empty-agent");
    EXPECT_EQ(entries(perch), (std::set<std::string>{"inbox/", "info.json", "ready"}));
    EXPECT_TRUE(fs::is_empty(perch / "inbox"));
    EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
    EXPECT_FALSE(marker_exists(perch / ".idle-ready"));
    EXPECT_FALSE(marker_exists(perch / ".has-messages"));
    EXPECT_EQ(read_text_file(perch / "info.json"),
              agent_info_text("empty-agent", "test-session-empty-001",
                              static_cast<unsigned>(::getpid())));
}

TEST(create_perch, info_json_is_byte_exact) {
    EXPECT_EQ(
        agent_info_text("empty-agent", "test-session-empty-001", 812),
        R"({"vesk_id":"empty-agent","started":"12:00:00 PDT","mode":"listen","pid":812,"session_id":"test-session-empty-001","state":"listener"})");
    EXPECT_EQ(
        agent_info_text("a", "s", 4294967295u),
        R"({"vesk_id":"a","started":"12:00:00 PDT","mode":"listen","pid":4294967295,"session_id":"s","state":"listener"})");
}

TEST(files, markers_follow_links_and_text_must_be_utf8) {
    const SandboxHome home = setup_home();
    const fs::path marker = home.path() / ".idle-ready";
    EXPECT_FALSE(marker_exists(marker));
    fs::create_symlink(home.path() / "target", marker);
    EXPECT_FALSE(marker_exists(marker)); // a dangling link is no marker
    write_file(home.path() / "target", "");
    EXPECT_TRUE(marker_exists(marker));

    write_file(home.path() / "bad", "ok\xFF");
    try {
        read_text_file(home.path() / "bad");
        FAIL() << "invalid UTF-8 must not read as text";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("UTF-8"), std::string::npos);
    }
    try {
        write_file(home.path() / "missing" / "file", "x");
        FAIL() << "writing into a missing directory must fail";
    } catch (const std::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot write " + home.path().string()),
                  std::string::npos);
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}
