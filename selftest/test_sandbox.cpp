#include "support/check.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/setup_error.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <source_location>
#include <unistd.h>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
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

TEST(setup_home, settings_carry_the_path_with_forward_slashes_and_stay_json) {
    const struct {
        std::string path;
        std::string written; // the path as it appears between the quotes
    } cases[] = {
        // Ordinary paths go in byte for byte, spaces and all.
        {"C:/Program Files/vesk.exe", "C:/Program Files/vesk.exe"},
        {"/opt/vesk ümlaut/vesk", "/opt/vesk ümlaut/vesk"},
        // Backslashes become forward slashes, never escapes.
        {R"(C:\Program Files\vesk\vesk.exe)", "C:/Program Files/vesk/vesk.exe"},
        // What JSON cannot carry raw is escaped.
        {"/opt/a\"b/vesk", R"(/opt/a\"b/vesk)"},
        {std::string("/opt/tab\there/\x01\x1f/line\n"), R"(/opt/tab\there/\u0001\u001f/line\n)"},
    };
    for (const auto& c : cases) {
        const std::string text = host_settings_text(c.path);
        EXPECT_EQ(text, R"({"env":{"VESK":")" + c.written + R"(","LIVE":")" + c.written +
                            R"( live"},"hooks":{}})")
            << c.path;
        std::string forward = c.path;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(json["env"]["VESK"], forward);
        EXPECT_EQ(json["env"]["LIVE"], forward + " live");
    }
}

TEST(setup_home, temporary_directory_problems_are_setup_errors_naming_path_and_variable) {
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    const SandboxHome scratch = setup_home();
    const fs::path missing = scratch.path() / "missing";
    write_file(scratch.path() / "file", "");
    const struct {
        fs::path tmpdir;
        std::string message;
    } cases[] = {
        {missing, "cannot make a sandbox under " + missing.string() +
                      " (TMPDIR): No such file or directory"},
        {scratch.path() / "file", "cannot make a sandbox under " +
                                      (scratch.path() / "file").string() +
                                      " (TMPDIR): Not a directory"},
    };
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        try {
            const SandboxHome home = setup_home();
            ADD_FAILURE() << "a sandbox was made under " << home.path();
        } catch (const setup_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // An empty TMPDIR is no folder of its own: the default applies.
    ::setenv("TMPDIR", "", 1);
    try {
        const SandboxHome home = setup_home();
        EXPECT_EQ(home.path().parent_path(), fs::path("/tmp"));
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    if (saved) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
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

TEST(setup_home, failing_case_removes_its_home_unless_its_journal_keeps_it) {
    fs::path removed, kept, passed;
    case_journal journal;
    {
        journal_scope scope(journal);
        try {
            const SandboxHome home = setup_home();
            removed = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        journal.keep_failing_sandboxes = true;
        try {
            const SandboxHome home = setup_home();
            kept = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        const SandboxHome home = setup_home();
        passed = home.path();
    }
    // With the journal keeping, every home is handed over: the runner decides on the verdict.
    EXPECT_FALSE(fs::exists(removed));
    ASSERT_TRUE(fs::exists(kept));
    ASSERT_TRUE(fs::exists(passed));
    EXPECT_EQ(journal.kept_sandboxes, (std::vector<fs::path>{kept, passed}));
    remove_sandbox(kept);
    remove_sandbox(passed);
    EXPECT_FALSE(fs::exists(kept));
}

TEST(create_perch, builds_the_whole_chain_with_exactly_three_entries) {
    const SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "empty-agent", "test-session-empty-001");
    EXPECT_EQ(perch, home.path() / ".zop" / "veskery" / "empty-agent");
    EXPECT_EQ(entries(perch), (std::set<std::string>{"inbox/", "info.json", "ready"}));
    EXPECT_TRUE(fs::is_empty(perch / "inbox"));
    EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
    EXPECT_FALSE(path_exists(perch / ".idle-ready"));
    EXPECT_FALSE(path_exists(perch / ".has-messages"));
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
    EXPECT_FALSE(path_exists(marker));
    fs::create_symlink(home.path() / "target", marker);
    EXPECT_FALSE(path_exists(marker)); // a dangling link is no marker
    write_file(home.path() / "target", "");
    EXPECT_TRUE(path_exists(marker));

    // Bad text aborts the case at the line that read it, not inside the sandbox's code.
    write_file(home.path() / "bad", "ok\xFF");
    const auto line = std::source_location::current().line() + 2;
    try {
        read_text_file(home.path() / "bad");
        FAIL() << "invalid UTF-8 must not read as text";
    } catch (const check_failure& failure) {
        EXPECT_EQ(failure.message(), "cannot read as UTF-8 text " + (home.path() / "bad").string() +
                                         ": Invalid or incomplete multibyte or wide character");
        EXPECT_EQ(failure.where().line(), line);
        EXPECT_STREQ(failure.where().file_name(), std::source_location::current().file_name());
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
