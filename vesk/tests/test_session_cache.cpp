#include "cache_format.hpp"
#include "perch_scan.hpp"
#include "session_cache.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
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
    // The cache as session -> agent, without the stamps its entries may carry.
    std::map<std::string, std::string> cache_agents() const {
        std::map<std::string, std::string> agents;
        const auto json = cache_json();
        for (const auto& [session, value] : json.items()) {
            const std::string text = value.get<std::string>();
            agents[session] = text.substr(0, text.find('/'));
        }
        return agents;
    }
};

timespec change_time(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return {};
    }
    return st.st_ctim;
}

bool earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// Waits until a file changed now gets a later change time than `file` has: the file system's
// clock moves in ticks, and two files written within one share their time.
void wait_for_a_later_change_time(const std::filesystem::path& file) {
    const timespec then = change_time(file);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (earlier(then, now)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits until every info.json below `agents_dir` is settled: left unchanged long enough for a
// lookup to trust what it remembers of it.
void wait_until_settled(const std::filesystem::path& agents_dir) {
    for (;;) {
        bool settled = true;
        for (const auto& perch : std::filesystem::directory_iterator(agents_dir)) {
            const auto info = perch.path() / "info.json";
            struct stat st {};
            if (::lstat(info.c_str(), &st) == 0 &&
                st.st_ctim.tv_sec >= vesk::file_clock_seconds() - vesk::settle_seconds) {
                settled = false;
            }
        }
        if (settled) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TEST_F(session_cache, first_lookup_scans_and_writes_a_compact_cache) {
    vesk_test::make_perch(data, "cache-agent", "test-session-cache-006");
    vesk_test::make_perch(data, "other-agent", "other-session");

    EXPECT_EQ(vesk::find_agent(home, "test-session-cache-006", warn), "cache-agent");
    // Compact, with the session and the agent; a stamp may follow the agent's name.
    const auto text = vesk_test::read_text(cache_file());
    EXPECT_TRUE(text.starts_with(R"({"test-session-cache-006":"cache-agent)")) << text;
    EXPECT_TRUE(text.ends_with("\"}")) << text;
    EXPECT_EQ(text.find(' '), std::string::npos) << text;
    // The temporary file of the atomic rewrite must not be left behind.
    EXPECT_EQ(agents_dir_entries(),
              (std::vector<std::string>{".session-cache", "cache-agent", "other-agent"}));
    EXPECT_TRUE(warnings.empty());
}

// The cache carries session ids: it gets the permissions the user's umask gives new files, as
// the spool and the markers do (the list of unknown sessions too, below).
TEST_F(session_cache, the_cache_honours_the_umask) {
    vesk_test::make_perch(data, "cache-agent", "s-known");
    for (const mode_t mask : {mode_t{077}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove(cache_file());
        const mode_t old = ::umask(mask);
        const auto found = vesk::find_agent(home, "s-known", warn);
        ::umask(old);
        EXPECT_EQ(found, "cache-agent");
        struct stat st {};
        ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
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

// One lookup against a registry and a cache another history left: the agent found, what the
// cache says afterwards (session -> agent, without the stamps an entry may carry), and the
// warning it gave, if any.
TEST_F(session_cache, a_lookup_follows_the_registry_whatever_the_cache_says) {
    struct perch {
        std::string agent;
        std::string session;
        std::optional<std::string> info = {}; // replaces info.json; "" removes it
    };
    struct row {
        const char* name;
        std::vector<perch> perches;
        std::optional<std::string> cache;
        std::string session;
        std::optional<std::string> found;
        std::map<std::string, std::string> cache_after; // session -> agent
        std::string warning = {};                       // empty: none
        bool cache_written = true;
    };
    const row rows[] = {
        {"a stale entry is corrected by a scan",
         {{"old-agent", "a-newer-session"}, {"new-agent", "s-1"}},
         R"({"s-1":"old-agent","s-2":"old-agent"})",
         "s-1",
         "new-agent",
         {{"s-1", "new-agent"}, {"s-2", "old-agent"}}},
        {"an entry leaving the agents directory is never followed",
         {{"real-agent", "s-1"}},
         R"({"s-1":"../outside"})",
         "s-1",
         "real-agent",
         {{"s-1", "real-agent"}}},
        {"a corrupt cache is reported and replaced",
         {{"cache-agent", "s-1"}},
         "{\"s-1\":\"cache-ag",
         "s-1",
         "cache-agent",
         {{"s-1", "cache-agent"}},
         ".session-cache"},
        {"an unknown session drops its stale entry and those of removed perches",
         {{"kept-agent", "kept-session"}, {"old-agent", "moved-on"}},
         R"({"gone":"old-agent","kept-session":"kept-agent","x":"deleted-agent"})",
         "gone",
         std::nullopt,
         {{"kept-session", "kept-agent"}}},
        {"a scan drops entries of perches that lost their info.json",
         {{"a-agent", "s-1"}, {"b-agent", "s-2", ""}, {"c-agent", "s-3"}},
         R"({"s-2":"b-agent","s-3":"c-agent"})",
         "s-1",
         "a-agent",
         {{"s-1", "a-agent"}, {"s-3", "c-agent"}}},
        {"an unknown session without a cache writes none",
         {{"some-agent", "s-1"}},
         std::nullopt,
         "nobody",
         std::nullopt,
         {},
         "",
         false},
        {"a perch with a broken info.json is no match",
         {{"a-broken-agent", "s-1", "{\"session_id\":\"s-1\""},
          {"b-agent", "s-1", R"({"session_id":["s-1"]})"},
          {"c-agent", "s-1"}},
         std::nullopt,
         "s-1",
         "c-agent",
         {{"s-1", "c-agent"}},
         "not a JSON object"},
        {"of two perches carrying a session, an entry naming the newer one is not followed",
         {{"z-agent", "s-1"}, {"a-agent", "s-1"}},
         R"({"s-1":"a-agent"})",
         "s-1",
         "z-agent",
         {{"s-1", "z-agent"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(data);
        std::filesystem::create_directories(dir.path() / "outside");
        vesk_test::write_text(dir.path() / "outside" / "info.json", R"({"session_id":"s-1"})");
        for (const auto& p : r.perches) {
            const auto path = vesk_test::make_perch(data, p.agent, p.session);
            if (p.info && p.info->empty()) {
                std::filesystem::remove(path / "info.json");
            } else if (p.info) {
                vesk_test::write_text(path / "info.json", *p.info);
            }
            // Each registration is later than the one before: the older one keeps a session.
            wait_for_a_later_change_time(path / "info.json");
        }
        if (r.cache) {
            vesk_test::write_text(cache_file(), *r.cache);
        }
        warnings.clear();
        EXPECT_EQ(vesk::find_agent(home, r.session, warn), r.found);
        if (r.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(r.warning), std::string::npos) << warnings[0];
        }
        EXPECT_EQ(std::filesystem::exists(cache_file()), r.cache_written);
        if (r.cache_written) {
            EXPECT_EQ(cache_agents(), r.cache_after);
        }
    }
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
        {"lone-surrogate-elsewhere", R"({"description":"cut \ud83d","session_id":"s-1"})", true,
         ""},
        {"huge", R"({"session_id":"s-1","blob":")" + std::string(1024 * 1024, 'y') + R"("})", false,
         "larger than"},
        {"broken", R"({"session_id":"s-1",)", false, "not a JSON object"},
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

// A session no perch carries is remembered: later lookups answer without reading the perches (a
// FIFO in place of one info.json shows whether they were read: it is warned about) as long as
// the registry stays as it is. An agent whose info.json carries the session when a lookup starts
// is found by that lookup, however the registration changed: a perch added, an info.json
// rewritten in place (which changes no folder), emptied and restored, or a perch moved in.
TEST_F(session_cache, an_unknown_session_is_remembered_until_any_registration_changes) {
    auto stuck = vesk_test::make_perch(data, "a-agent", "s-a");
    vesk_test::make_perch(data, "b-agent", "s-b");
    const auto rewritten = vesk_test::make_perch(data, "c-agent", "s-c");
    std::filesystem::remove(stuck / "info.json");
    ASSERT_EQ(::mkfifo((stuck / "info.json").c_str(), 0644), 0);
    std::filesystem::create_directories(dir.path() / "elsewhere");
    const auto moved = vesk_test::make_perch(dir.path() / "elsewhere", "m-agent", "s-moved");
    wait_until_settled(home.agents_dir());
    wait_until_settled(moved.parent_path());

    const auto reads = [&](const std::string& session) {
        warnings.clear();
        const auto agent = vesk::find_agent(home, session, warn);
        return std::pair(agent, !warnings.empty());
    };
    using answer = std::pair<std::optional<std::string>, bool>;
    const mode_t old_mask = ::umask(077);
    EXPECT_EQ(reads("nobody"), answer(std::nullopt, true));
    ::umask(old_mask);
    struct stat list {};
    ASSERT_EQ(::stat(home.unknown_sessions().c_str(), &list), 0);
    EXPECT_EQ(list.st_mode & 0777, 0600) << "the list honours the umask";
    EXPECT_EQ(reads("nobody"), answer(std::nullopt, false)) << "remembered: nothing read";
    EXPECT_EQ(reads("stranger"), answer(std::nullopt, true));
    EXPECT_EQ(reads("stranger"), answer(std::nullopt, false));
    EXPECT_EQ(reads("nobody"), answer(std::nullopt, false)) << "remembered beside it";

    // Rewritten in place: no folder changes, only the file.
    vesk_test::write_text(rewritten / "info.json",
                          R"({"vesk_id":"c-agent","session_id":"nobody"})");
    EXPECT_EQ(reads("nobody"), answer("c-agent", true));

    // Emptied, looked up, restored: found by the lookup after the restore.
    vesk_test::write_text(rewritten / "info.json", "");
    EXPECT_EQ(reads("nobody").first, std::nullopt);
    vesk_test::write_text(rewritten / "info.json",
                          R"({"vesk_id":"c-agent","session_id":"nobody"})");
    EXPECT_EQ(reads("nobody").first, "c-agent");

    // A perch made first and registered after, and one moved in whole.
    std::filesystem::create_directories(home.agents_dir() / "d-agent" / "inbox");
    EXPECT_EQ(reads("s-new").first, std::nullopt);
    vesk_test::write_text(home.agents_dir() / "d-agent" / "info.json", R"({"session_id":"s-new"})");
    EXPECT_EQ(reads("s-new").first, "d-agent");
    EXPECT_EQ(reads("s-moved").first, std::nullopt);
    std::filesystem::rename(moved, home.agents_dir() / "m-agent");
    EXPECT_EQ(reads("s-moved").first, "m-agent");
}

// Which of two perches carrying one session gets its messages depends on the registry alone,
// never on what earlier lookups left in the cache: the registration left unchanged the longest.
// At every step the answer is the one a lookup without any cache gives.
TEST_F(session_cache, two_perches_carrying_one_session_resolve_the_same_whatever_came_before) {
    const auto a = vesk_test::make_perch(data, "a-agent", "s-a");
    const auto b = vesk_test::make_perch(data, "b-agent", "s-1");
    wait_until_settled(home.agents_dir());

    // b alone carries s-1, and the cache learns it, stamped.
    ASSERT_EQ(vesk::find_agent(home, "s-1", warn), "b-agent");
    ASSERT_EQ(vesk::find_agent(home, "s-1", warn), "b-agent");
    EXPECT_NE(vesk_test::read_text(cache_file()).find("b-agent/"), std::string::npos)
        << vesk_test::read_text(cache_file());
    // a claims it later: b's registration is older and keeps it.
    vesk_test::write_text(a / "info.json", R"({"vesk_id":"a-agent","session_id":"s-1"})");
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "b-agent");
    std::filesystem::remove(cache_file());
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "b-agent") << "the same without the cache";
    // b rewrites its info.json, still carrying s-1: now a's is the older, with or without cache.
    wait_for_a_later_change_time(a / "info.json");
    vesk_test::write_text(b / "info.json", R"({"vesk_id":"b-agent","session_id":"s-1"})");
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "a-agent");
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "a-agent");
    std::filesystem::remove(cache_file());
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "a-agent") << "the same without the cache";
    // A cache naming the newer one, as a history could have left it, is not followed.
    vesk_test::write_text(cache_file(), R"({"s-1":"b-agent"})");
    EXPECT_EQ(vesk::find_agent(home, "s-1", warn), "a-agent");
    EXPECT_TRUE(warnings.empty()) << warnings.front();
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
// session, however its JSON spells it; a lone surrogate reads as U+FFFD, as in a payload.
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
        {R"({"session_id":"s\udc80"})", "s\xef\xbf\xbd", true},
        {"{\"session_id\":\"s\xff\"}", "s\xef\xbf\xbd", false}, // stray bytes: unknown
        {"", "", false},
    };
    for (const auto& [text, session, carries] : rows) {
        SCOPED_TRACE(text + " / " + session);
        EXPECT_EQ(vesk::match_info(text, session) == vesk::info_match::yes, carries);
    }
}

} // namespace
