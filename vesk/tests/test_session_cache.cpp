#include "cache_format.hpp"
#include "perch_scan.hpp"
#include "session_cache.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

class session_cache : public ::testing::Test {
protected:
    vesk_test::temp_dir dir;
    std::filesystem::path data = dir.path() / ".zop";
    vesk::data_home home{data};
    std::vector<std::string> warnings;
    vesk::warn_fn warn = [this](std::string_view m) { warnings.emplace_back(m); };

    std::filesystem::path cache_file() const { return home.session_cache(); }
    nlohmann::json cache_json() const {
        return nlohmann::json::parse(vesk_test::read_text(cache_file()));
    }
    std::vector<std::string> agents_dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(home.agents_dir())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(session_cache, first_lookup_scans_and_writes_a_compact_cache) {
    vesk_test::make_perch(data, "cache-agent", "test-session-cache-006");
    vesk_test::make_perch(data, "other-agent", "other-session");

    EXPECT_EQ(vesk::find_agent(home, "test-session-cache-006", warn), "cache-agent");
    EXPECT_EQ(vesk_test::read_text(cache_file()), R"({"test-session-cache-006":"cache-agent"})");
    // The temporary file of the atomic rewrite must not be left behind.
    EXPECT_EQ(agents_dir_entries(),
              (std::vector<std::string>{".session-cache", "cache-agent", "other-agent"}));
    EXPECT_TRUE(warnings.empty());
}

// The cache and the unknown-sessions list carry session ids: they get the permissions the
// user's umask gives new files, as the spool and the markers do.
TEST_F(session_cache, cache_files_honour_the_umask) {
    vesk_test::make_perch(data, "cache-agent", "s-known");
    for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove(cache_file());
        std::filesystem::remove(home.unknown_sessions());
        const mode_t old = ::umask(mask);
        const auto found = vesk::find_agent(home, "s-known", warn);
        const auto missing = vesk::find_agent(home, "s-nobody", warn);
        ::umask(old);
        EXPECT_EQ(found, "cache-agent");
        EXPECT_EQ(missing, std::nullopt);
        for (const auto& file : {cache_file(), home.unknown_sessions()}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << file;
        }
    }
}

// An agent that registers while a lookup scans is found by the next lookup: the miss is not
// remembered, since the directory changed during the scan.
TEST_F(session_cache, agent_registered_during_a_scan_is_found_next_time) {
    vesk_test::make_perch(data, "z-agent", "s-other");
    // A linked perch makes the scan warn, which is the moment to register.
    std::filesystem::create_directory_symlink(dir.path(), home.agents_dir() / "m-link");
    bool registered = false;
    const vesk::warn_fn register_now = [&](std::string_view) {
        if (!registered) {
            registered = true;
            vesk_test::make_perch(data, "b-agent", "s-late");
        }
    };
    const auto first = vesk::find_agent(home, "s-late", register_now);
    ASSERT_TRUE(registered);
    if (first) {
        GTEST_SKIP() << "the scan saw the new perch; nothing to remember";
    }
    EXPECT_EQ(vesk::find_agent(home, "s-late", warn), "b-agent");
}

TEST_F(session_cache, stale_entry_is_corrected_by_a_scan) {
    // The cache still points at the perch that used to own the session.
    vesk_test::make_perch(data, "old-agent", "a-newer-session");
    vesk_test::make_perch(data, "new-agent", "s-1");
    vesk_test::write_text(cache_file(), R"({"s-1":"old-agent","s-2":"old-agent"})");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "new-agent");
    EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"s-1":"new-agent","s-2":"old-agent"})"));
}

TEST_F(session_cache, confirmed_hit_is_trusted_without_a_scan) {
    // Both perches claim the session; a scan would pick the first by name.
    vesk_test::make_perch(data, "a-agent", "s-1");
    vesk_test::make_perch(data, "b-agent", "s-1");
    vesk_test::write_text(cache_file(), R"({"s-1":"b-agent"})");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "b-agent");
    EXPECT_EQ(vesk_test::read_text(cache_file()), R"({"s-1":"b-agent"})");
}

TEST_F(session_cache, entry_that_leaves_the_agents_directory_is_never_followed) {
    // A perch-like directory outside the agents directory that does carry the session.
    vesk_test::make_perch(data, "real-agent", "s-1");
    std::filesystem::create_directories(data / "outside");
    vesk_test::write_text(data / "outside" / "info.json", R"({"session_id":"s-1"})");
    vesk_test::write_text(cache_file(), R"({"s-1":"../outside"})");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "real-agent");
    EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"s-1":"real-agent"})"));
}

TEST_F(session_cache, corrupt_cache_is_reported_and_replaced) {
    vesk_test::make_perch(data, "cache-agent", "s-1");
    vesk_test::write_text(cache_file(), "{\"s-1\":\"cache-ag");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "cache-agent");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(".session-cache"), std::string::npos) << warnings[0];
    EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"s-1":"cache-agent"})"));
}

TEST_F(session_cache, unknown_session_drops_its_stale_entry_and_entries_of_removed_perches) {
    vesk_test::make_perch(data, "kept-agent", "kept-session");
    vesk_test::make_perch(data, "old-agent", "moved-on");
    vesk_test::write_text(
        cache_file(), R"({"gone":"old-agent","kept-session":"kept-agent","x":"deleted-agent"})");

    EXPECT_EQ(vesk::find_agent(home, "gone", warn), std::nullopt);
    EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"kept-session":"kept-agent"})"));
}

TEST_F(session_cache, scan_drops_entries_of_perches_that_lost_their_info_file) {
    vesk_test::make_perch(data, "a-agent", "s-1");
    auto emptied = vesk_test::make_perch(data, "b-agent", "s-2");
    vesk_test::make_perch(data, "c-agent", "s-3");
    std::filesystem::remove(emptied / "info.json");
    // c-agent comes after the match in name order, so the scan never opens it.
    vesk_test::write_text(cache_file(), R"({"s-2":"b-agent","s-3":"c-agent"})");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "a-agent");
    EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"s-1":"a-agent","s-3":"c-agent"})"));
}

TEST_F(session_cache, unknown_session_without_a_cache_writes_nothing) {
    vesk_test::make_perch(data, "some-agent", "s-1");
    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(cache_file()));
}

TEST_F(session_cache, perch_with_broken_info_is_not_a_match) {
    auto broken = vesk_test::make_perch(data, "a-broken-agent", "s-1");
    vesk_test::write_text(broken / "info.json", "{\"session_id\":\"s-1\"");
    auto wrong_type = vesk_test::make_perch(data, "b-agent", "s-1");
    vesk_test::write_text(wrong_type / "info.json", R"({"session_id":["s-1"]})");
    vesk_test::make_perch(data, "c-agent", "s-1");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "c-agent");
}

// A registration is read for its session alone: a long description or stray bytes in another
// member do not hide the agent; what cannot be read at all is skipped with a warning naming the
// perch and the reason, so "no agent has session" never stands alone.
TEST_F(session_cache, registration_is_read_leniently_or_skipped_with_a_reason) {
    const std::string long_text(100 * 1024, 'x');
    struct row {
        std::string name;
        std::string info;
        bool found;
        std::string reason; // in the one warning; empty: no warning
    };
    const std::vector<row> rows = {
        {"long", R"({"description":")" + long_text + R"(","session_id":"s-1"})", true, ""},
        {"stray-bytes", "{\"description\":\"caf\xc3\",\"session_id\":\"s-1\"}", true, ""},
        {"stray-after", "{\"session_id\":\"s-1\",\"note\":\"\xff\xfe\x80\"}", true, ""},
        {"stray-in-session", "{\"session_id\":\"s-1\xff\"}", false, ""},
        {"huge", R"({"session_id":"s-1","blob":")" + std::string(1024 * 1024, 'y') + R"("})", false,
         "larger than"},
        {"broken", R"({"session_id":"s-1",)", false, "not valid JSON"},
    };
    for (const auto& [name, info, found, reason] : rows) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(home.agents_dir());
        const auto perch = vesk_test::make_perch(data, name, "s-1");
        vesk_test::write_text(perch / "info.json", info);
        warnings.clear();
        EXPECT_EQ(vesk::find_agent(home, "s-1", warn),
                  found ? std::optional<std::string>(name) : std::nullopt);
        if (reason.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("skipping perch " + perch.string()), std::string::npos)
                << warnings[0];
            EXPECT_NE(warnings[0].find(reason), std::string::npos) << warnings[0];
        }
        // A found agent is confirmed from the cache on the next lookup too.
        if (found) {
            EXPECT_EQ(vesk::find_agent(home, "s-1", warn), name);
        }
    }
}

// A session no perch carries is remembered: later lookups answer without a scan (a FIFO in
// place of a perch's info.json shows whether one ran) until the agents directory changes.
TEST_F(session_cache, unknown_session_is_remembered_until_the_agents_directory_changes) {
    auto stuck = vesk_test::make_perch(data, "a-agent", "s-a");
    vesk_test::make_perch(data, "b-agent", "s-b");
    std::filesystem::remove(stuck / "info.json");
    ASSERT_EQ(::mkfifo((stuck / "info.json").c_str(), 0644), 0);

    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), std::nullopt);
    ASSERT_EQ(warnings.size(), 1u) << "the scan meets the FIFO";
    EXPECT_NE(warnings[0].find("not a regular file"), std::string::npos) << warnings[0];

    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), std::nullopt);
    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), std::nullopt);
    EXPECT_EQ(warnings.size(), 1u) << "remembered: no scan";

    // Other unknown sessions are remembered beside it.
    EXPECT_EQ(vesk::find_agent(home, "stranger", warn), std::nullopt);
    EXPECT_EQ(warnings.size(), 2u);
    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), std::nullopt);
    EXPECT_EQ(vesk::find_agent(home, "stranger", warn), std::nullopt);
    EXPECT_EQ(warnings.size(), 2u);

    // A new perch changes the directory, and its session is found at once.
    vesk_test::make_perch(data, "c-agent", "nobody");
    EXPECT_EQ(vesk::find_agent(home, "nobody", warn), "c-agent");
    EXPECT_EQ(warnings.size(), 3u);
}

// Only files named as the tool names its own temporary files are removed: a user's backup
// beside the cache, named much like one, survives however old it is.
TEST_F(session_cache, rewrite_removes_temporary_files_of_writers_that_died) {
    vesk_test::make_perch(data, "cache-agent", "s-1");
    const auto old_temp = home.agents_dir() / ".session-cache.vesk-tmp.4242.Ab12Cd";
    const auto fresh_temp = home.agents_dir() / ".session-cache.vesk-tmp.4242.Ef34Gh";
    const auto old_unknown_temp = home.agents_dir() / ".session-unknown.vesk-tmp.77.Ij56Kl";
    const std::vector<std::string> users_files = {
        ".session-cache.abc123",
        ".session-unknown.Ij56Kl",
        ".session-cache.vesk-tmp.x1.Ab12Cd",
        ".session-cache.vesk-tmp.4242.Ab12C",
        ".session-cache.vesk-tmp..Ab12Cd",
    };
    const auto two_minutes_ago =
        std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& file : {old_temp, fresh_temp, old_unknown_temp}) {
        vesk_test::write_text(file, "{\"half");
    }
    for (const auto& name : users_files) {
        vesk_test::write_text(home.agents_dir() / name, "{}");
        std::filesystem::last_write_time(home.agents_dir() / name, two_minutes_ago);
    }
    std::filesystem::last_write_time(old_temp, two_minutes_ago);
    std::filesystem::last_write_time(old_unknown_temp, two_minutes_ago);

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "cache-agent");
    // A fresh one may belong to a rewrite still running.
    auto expected = users_files;
    expected.insert(expected.end(),
                    {".session-cache", ".session-cache.vesk-tmp.4242.Ef34Gh", "cache-agent"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(agents_dir_entries(), expected);
}

TEST_F(session_cache, cache_that_is_a_fifo_or_a_link_is_not_read_and_is_replaced) {
    vesk_test::make_perch(data, "cache-agent", "s-1");
    std::filesystem::create_directories(dir.path() / "elsewhere");
    vesk_test::write_text(dir.path() / "elsewhere" / "cache", R"({"s-1":"elsewhere"})");
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        std::filesystem::remove(cache_file());
        if (fifo) {
            ASSERT_EQ(::mkfifo(cache_file().c_str(), 0644), 0);
        } else {
            std::filesystem::create_symlink(dir.path() / "elsewhere" / "cache", cache_file());
        }
        warnings.clear();
        EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "cache-agent");
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(".session-cache"), std::string::npos) << warnings[0];
        EXPECT_EQ(std::filesystem::symlink_status(cache_file()).type(),
                  std::filesystem::file_type::regular);
        EXPECT_EQ(cache_json(), nlohmann::json::parse(R"({"s-1":"cache-agent"})"));
    }
    EXPECT_EQ(vesk_test::read_text(dir.path() / "elsewhere" / "cache"), R"({"s-1":"elsewhere"})");
}

TEST_F(session_cache, perch_that_is_a_link_is_never_entered) {
    std::filesystem::create_directories(dir.path() / "elsewhere");
    vesk_test::make_perch(dir.path() / "elsewhere", "real", "s-1");
    vesk_test::make_perch(data, "z-agent", "s-2");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere" / "veskery" / "real",
                                              home.agents_dir() / "a-agent");
    vesk_test::write_text(cache_file(), R"({"s-1":"a-agent"})");

    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), std::nullopt);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("symbolic link"), std::string::npos) << warnings[0];
    EXPECT_EQ(cache_json(), nlohmann::json::object());
}

// The one-entry lookup must say exactly what the parsed map says, for the tool's own compact
// form (read by hand) and for everything the general parser has to handle.
TEST(session_cache_lookup, agrees_with_the_parsed_map) {
    struct row {
        std::string text;
        std::string session;
    };
    const std::vector<row> rows = {
        {R"({"s-1":"a","s-2":"b"})", "s-1"},
        {R"({"s-1":"a","s-2":"b"})", "s-2"},
        {R"({"s-1":"a","s-2":"b"})", "s-3"},
        {R"({"s-1":"a","s-1":"b"})", "s-1"}, // the last duplicate wins
        {R"({"s-1":"a","s-1":7})", "s-1"},   // ... even when it is not a string
        {R"({"s-1":7,"s-1":"b"})", "s-1"},
        {R"({"s-1":{"s-1":"x"}})", "s-1"}, // nested values are not entries
        {R"({"x":{"s-1":"nested"},"s-1":"top"})", "s-1"},
        {R"({"x":["s-1","a"],"s-1":null})", "s-1"},
        {R"({"s\u002d1":"a"})", "s-1"}, // escapes are decoded
        {R"({"s-1":"a\"b"})", "s-1"},
        {"{\"s\xc3\xa9\":\"\xc3\xa9t\xc3\xa9\"}", "s\xc3\xa9"}, // UTF-8 stays as it is
        {"{\"s-1\":\"\xff\"}", "s-1"},                          // ... and broken UTF-8 is corrupt
        {"{ \"s-1\" : \"a\" }\n", "s-1"},                       // whitespace is allowed
        {"{}", "s-1"},
        {"{ }", "s-1"},
        {"", "s-1"},
        {R"({"s-1":"a"} x)", "s-1"},
        {R"({"s-1":"a",})", "s-1"},
        {R"({"s-1":"a")", "s-1"},
        {R"({"s-1")", "s-1"},
        {R"(["s-1","a"])", "s-1"},
        {R"("s-1")", "s-1"},
        {"{\"s-1\":\"a\tb\"}", "s-1"}, // a raw control character is invalid
        {R"({"":"empty-session"})", ""},
    };
    for (const auto& [text, session] : rows) {
        SCOPED_TRACE(text + " / " + session);
        const auto parsed = vesk::parse_session_cache(text);
        const auto found = vesk::lookup_session_cache(text, session);
        EXPECT_EQ(found.corrupt, !parsed.has_value());
        std::optional<std::string> expected;
        if (parsed) {
            if (auto it = parsed->find(session); it != parsed->end()) {
                expected = it->second;
            }
        }
        EXPECT_EQ(found.agent, expected);
    }
}

// The cheap rejection before the parse must never reject an info.json that does carry the
// session, however its JSON spells it.
TEST(session_cache_info, carries_the_session_only_as_its_session_id_value) {
    struct row {
        std::string text;
        std::string session;
        bool carries;
    };
    const std::vector<row> rows = {
        {R"({"vesk_id":"a","session_id":"s-1"})", "s-1", true},
        {R"({"vesk_id":"a", "session_id" : "s-1" })", "s-1", true},
        {R"({"session_id":"s-10"})", "s-1", false},
        {R"({"session_id":"s-1","session_id":"s-2"})", "s-1", false},
        {R"({"vesk_id":"s-1","session_id":"s-2"})", "s-1", false}, // found, but not there
        {R"({"session_id":"s\u002d1"})", "s-1", true},             // escaped in the file
        {R"({"session_id":"s\/1"})", "s/1", true},
        {R"({"session_id":"a\"b"})", "a\"b", true},
        {R"({"session_id":"a"})", "a\"b", false},
        {R"({"session_id":"a\\b"})", "a\\b", true},
        {R"({"session_id":"a\\b"})", "a\\\\b", false},
        {"{\"session_id\":\"\xc3\xa9\"}", "\xc3\xa9", true},
        {R"({"session_id":"\u00e9"})", "\xc3\xa9", true},
        {R"({"session_id":["s-1"]})", "s-1", false},
        {R"({"session_id":"s-1")", "s-1", false},
        {R"(["session_id","s-1"])", "s-1", false},
        {R"({"session_id":""})", "", true},
        {"", "", false},
    };
    for (const auto& [text, session, carries] : rows) {
        SCOPED_TRACE(text + " / " + session);
        EXPECT_EQ(vesk::info_carries_session(text, session), carries);
    }
}

} // namespace
