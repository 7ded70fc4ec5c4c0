// Runs the built vesk as a child process against a data home in a temporary directory, the way
// the host and other agents do, and checks its output, exit status and the files it leaves.
#include "e2e_support.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

using vesk_test::context_of;
using vesk_test::output_sink;
using vesk_test::run_result;
using vesk_test::run_vesk;

class vesk_e2e : public ::testing::Test {
protected:
    vesk_test::temp_dir root;
    fs::path home = root.path() / "home";
    fs::path data = home / ".zop";
    fs::path io = root.path() / "io";

    void SetUp() override {
        fs::create_directories(home);
        fs::create_directories(io);
    }

    vesk_test::env_list env(std::optional<std::string> session) const {
        vesk_test::env_list vars = {
            {"HOME", home.string()}, {"USERPROFILE", home.string()}, {"ZOP_HOME", data.string()}};
        if (session) {
            vars.emplace_back("VESK_SESSION_ID", *session);
        }
        return vars;
    }
    run_result hook_check(const std::string& session, output_sink sink = output_sink::file) {
        return run_vesk(io, {"hook-check"}, R"({"session_id":")" + session + "\"}", env(session),
                        sink);
    }
    run_result hook_idle(const std::string& session) {
        return run_vesk(io, {"hook-idle"},
                        R"({"session_id":")" + session + R"(","hook_event_name":"Stop"})",
                        env(session));
    }
    run_result deliver(const std::string& agent, const std::string& sender,
                       const std::string& body) {
        return run_vesk(io, {"deliver", agent, sender}, body, env(std::nullopt));
    }
};

TEST_F(vesk_e2e, deliver_then_check_then_idle) {
    const auto perch = vesk_test::make_perch(data, "chain-agent", "test-session-chain-007");

    auto d = deliver("chain-agent", "test-sender", "Chain test message\n");
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.err, "");
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));

    auto check = hook_check("test-session-chain-007");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(check.out,
              R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":)"
              R"("<vesk_messages><message from=\"test-sender\">Chain test message</message>)"
              R"(</vesk_messages>"}})"
              "\n");
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);

    auto idle = hook_idle("test-session-chain-007");
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(idle.out, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));

    auto again = hook_check("test-session-chain-007");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
}

// A home on a read-only file system: a check with nothing waiting has nothing to change, so it
// says nothing, although the file system refuses even to look for the idle marker it removes.
TEST_F(vesk_e2e, read_only_home_with_nothing_waiting_is_quiet) {
    const vesk_test::small_tmpfs mounted(home, "1m");
    if (!mounted.ok()) {
        GTEST_SKIP() << mounted.why();
    }
    const auto perch = vesk_test::make_perch(data, "ro-agent", "s-ro");
    ASSERT_EQ(hook_check("s-ro").status, 0); // the session cache is written while it can be
    ASSERT_FALSE(fs::exists(perch / ".idle-ready"));
    ASSERT_TRUE(mounted.make_read_only()) << std::strerror(errno);

    const auto check = hook_check("s-ro");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, "");
}

// On a full disk the marking of printed rows cannot be recorded: the check must find that out
// before printing, or every prompt prints the same messages again. Whatever spool the writer
// made (the tool's own, one without the index the tool adds, one with 64 KiB pages, one in WAL
// mode), room is freed a page at a time from a full disk: the first check that prints anything
// is the one with the least room a check accepts, and what it printed is never printed again.
// Once space is freed every message comes exactly once.
TEST_F(vesk_e2e, a_full_disk_never_makes_a_check_repeat_a_message) {
    // A small file system of its own, so that filling it harms nothing else.
    const vesk_test::small_tmpfs mounted(home, "8m");
    if (!mounted.ok()) {
        GTEST_SKIP() << mounted.why();
    }
    struct spool_kind {
        const char* name;
        std::string before_table; // pragmas of the writer that made it
        bool with_index;
    };
    const spool_kind kinds[] = {
        {"the tool's own spool", "", true},
        {"another writer's, without the index", "", false},
        {"another writer's, with 64 KiB pages", "PRAGMA page_size = 65536;", false},
        {"another writer's, in WAL mode", "PRAGMA journal_mode = WAL;", false},
    };
    constexpr int rows = 3000;
    constexpr std::uintmax_t step = 4096;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        for (const auto& entry : fs::directory_iterator(home)) {
            fs::remove_all(entry.path());
        }
        const auto perch = vesk_test::make_perch(data, "full-agent", "s-full");
        const auto spool = perch / "spool.db";
        vesk_test::exec_sql(
            spool, kind.before_table +
                       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
                       "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
                       "INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0);" +
                       (kind.with_index
                            ? "CREATE INDEX messages_pending ON messages(id) WHERE delivered = 0;"
                            : "") +
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                       std::to_string(rows) +
                       ") INSERT INTO messages (from_id, body, created_at, ttl_seconds) SELECT "
                       "'writer', 'row ' || i, 0, 0 FROM n;");
        vesk_test::write_text(perch / ".has-messages", "");
        // The session cache is written while there is room; the spool stays as its writer made it.
        ASSERT_EQ(hook_idle("s-full").status, 0);
        const auto filler = home / "filler";
        vesk_test::fill_up(filler);

        std::map<std::string, int> printed;
        const auto check = [&] {
            const auto r = hook_check("s-full");
            EXPECT_EQ(r.status, 0);
            for (const auto& m : vesk_test::printed_messages(r.out)) {
                ++printed[m.body];
            }
            return r;
        };
        std::uintmax_t freed = 0;
        while (printed.empty() && fs::file_size(filler) >= step) {
            fs::resize_file(filler, fs::file_size(filler) - step);
            freed += step;
            check();
        }
        std::printf("[ figures  ] %s: the first check to print had %ju bytes freed\n", kind.name,
                    freed);
        ASSERT_FALSE(printed.empty()) << "nothing printed with the filler gone";
        check();
        const auto repeated = std::count_if(printed.begin(), printed.end(),
                                            [](const auto& entry) { return entry.second > 1; });
        EXPECT_EQ(repeated, 0) << "messages printed again while the disk was nearly full";
        fs::remove(filler);
        for (int n = 0; n < 5 && !check().out.empty(); ++n) {
        }
        EXPECT_EQ(printed.size(), static_cast<std::size_t>(rows));
        EXPECT_TRUE(std::all_of(printed.begin(), printed.end(),
                                [](const auto& entry) { return entry.second == 1; }));
        EXPECT_EQ(vesk_test::count_rows(spool, 0), 0);
        EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    }
}

// A prompt is one JSON string of any size; the check reads past it without holding it, so a
// 64 MiB prompt costs the tool no more memory than a short one. Each check's own peak is
// compared with a check of a short prompt run the same way, so the bound holds whatever a
// sanitizer adds to every run.
TEST_F(vesk_e2e, huge_prompt_is_read_in_bounded_memory) {
    vesk_test::make_perch(data, "big-agent", "s-big");
    const auto check_with_prompt = [&](const std::string& prompt) {
        EXPECT_EQ(deliver("big-agent", "x", "hello").status, 0);
        auto check = vesk_test::run_vesk_measuring_memory(
            io, {"hook-check"}, R"({"prompt":")" + prompt + R"(","session_id":"s-big"})",
            env(std::nullopt));
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(vesk_test::printed_messages(check.out),
                  (std::vector<vesk_test::printed_message>{{"x", "hello"}}));
        return check.peak_rss_kib;
    };
    const long short_prompt_kib = check_with_prompt("hi");
    const long huge_prompt_kib = check_with_prompt(std::string(64 * 1024 * 1024, 'p'));
    ASSERT_GT(short_prompt_kib, 0);
    EXPECT_LT(huge_prompt_kib, short_prompt_kib + 8 * 1024)
        << "peak resident KiB: " << short_prompt_kib << " with a short prompt";
}

// Senders are free text: one that looks like an option, "--" itself or "-h" included, is still
// the sender, with or without "--"; `deliver --help` is still a request for help.
TEST_F(vesk_e2e, senders_that_start_with_a_dash_are_operands) {
    vesk_test::make_perch(data, "agent", "s-dash");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"deliver", "agent", "-bob"},
             {"deliver", "agent", "--version"},
             {"deliver", "agent", "-h-less"},
             {"deliver", "agent", "--"},
             {"deliver", "agent", "-h"},
             {"deliver", "--", "agent", "-bob"},
             {"deliver", "agent", "--", "-bob"},
             {"deliver", "agent", "--", "--"},
         }) {
        auto d = run_vesk(io, args, "hello\n", env(std::nullopt));
        EXPECT_EQ(d.status, 0) << args.back() << ": " << d.err;
        EXPECT_EQ(d.out, "");
        auto c = hook_check("s-dash");
        EXPECT_EQ(vesk_test::printed_messages(c.out),
                  (std::vector<vesk_test::printed_message>{{args.back(), "hello"}}));
    }
    auto help = run_vesk(io, {"deliver", "--help"}, "", env(std::nullopt));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("SENDER"), std::string::npos) << help.out;
}

TEST_F(vesk_e2e, empty_check_prints_nothing_and_fills_the_session_cache) {
    const auto perch = vesk_test::make_perch(data, "cache-agent", "test-session-cache-006");
    vesk_test::make_perch(data, "other-agent", "another-session");

    auto r = hook_check("test-session-cache-006");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(vesk_test::read_text(data / "veskery" / ".session-cache"),
              R"({"test-session-cache-006":"cache-agent"})");
    EXPECT_FALSE(fs::exists(perch / "spool.db"));
}

TEST_F(vesk_e2e, inbox_file_waits_through_idle_and_is_drained_by_check) {
    const auto perch = vesk_test::make_perch(data, "idle-drain-agent", "test-session-005");
    const auto file = perch / "inbox" / "1700000000000000000-99999.msg";
    vesk_test::write_text(file, "__REPLY_TO__:late-sender\nLate message for idle drain");

    auto idle = hook_idle("test-session-005");
    EXPECT_EQ(idle.status, 0);
    EXPECT_EQ(idle.out, "");
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));

    auto check = hook_check("test-session-005");
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(context_of(check.out), "<vesk_messages><message from=\"late-sender\">Late message "
                                     "for idle drain</message></vesk_messages>");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(perch / ".idle-ready"));
}

TEST_F(vesk_e2e, session_comes_from_the_payload_else_from_the_environment) {
    const auto mine = vesk_test::make_perch(data, "mine-agent", "s-mine");
    const auto theirs = vesk_test::make_perch(data, "theirs-agent", "s-theirs");
    vesk_test::seed_row(mine / "spool.db", "a", "for mine");
    vesk_test::seed_row(theirs / "spool.db", "b", "for theirs");
    vesk_test::seed_row(theirs / "spool.db", "b", "for theirs again");

    // The payload names the session; the environment is only a fallback.
    auto r = run_vesk(io, {"hook-check"}, R"({"session_id":"s-mine"})", env("s-theirs"));
    EXPECT_NE(r.out.find("for mine"), std::string::npos) << r.out;
    EXPECT_EQ(vesk_test::count_rows(theirs / "spool.db", 0), 2);

    // Hosts may send no payload at all.
    r = run_vesk(io, {"hook-check"}, "", env("s-theirs"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("for theirs"), std::string::npos) << r.out;

    // A broken payload is reported, and names nobody: the environment's session does not
    // stand in for one that could not be read.
    vesk_test::seed_row(mine / "spool.db", "a", "after broken payload");
    r = run_vesk(io, {"hook-check"}, "{not json", env("s-mine"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("vesk: ignoring the hook: its payload cannot be read"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(vesk_test::count_rows(mine / "spool.db", 0), 1);
}

TEST_F(vesk_e2e, host_that_closed_its_end_loses_no_message) {
    const auto perch = vesk_test::make_perch(data, "msg-agent", "test-session-msg-002");
    vesk_test::seed_row(perch / "spool.db", "friend", "Hello from integration test");
    vesk_test::write_text(perch / ".has-messages", "");

    auto r = hook_check("test-session-msg-002", output_sink::closed_pipe);
    EXPECT_EQ(r.status, 0) << "a hook must exit 0, not die of SIGPIPE";
    EXPECT_NE(r.err.find("vesk: cannot write hook output"), std::string::npos) << r.err;
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 1);
    EXPECT_TRUE(fs::exists(perch / ".has-messages"));

    auto retry = hook_check("test-session-msg-002");
    EXPECT_NE(retry.out.find("Hello from integration test"), std::string::npos) << retry.out;
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
}

TEST_F(vesk_e2e, help_and_version) {
    auto help = run_vesk(io, {"--help"}, "", env(std::nullopt));
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"hook-check", "hook-idle", "deliver"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << help.out;
    }
    auto version = run_vesk(io, {"--version"}, "", env(std::nullopt));
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("vesk ")) << version.out;
}

// Homes on another disk are reached through links: every link on the way to the agents
// directory is followed, whether it is HOME, ZOP_HOME, a directory above them or veskery itself.
TEST_F(vesk_e2e, homes_reached_through_symbolic_links_deliver_and_drain) {
    const auto disk = root.path() / "disk";
    vesk_test::make_perch(disk / "zop-data", "linked-agent", "s-linked");
    fs::create_directories(disk / "zop-home");
    fs::rename(disk / "zop-data" / "veskery", disk / "zop-home" / "veskery-real");
    fs::create_directory_symlink(disk / "zop-home" / "veskery-real", disk / "zop-home" / "veskery");
    fs::create_directory_symlink(disk, root.path() / "disk-link");
    const auto zop_home = root.path() / "disk-link" / "zop-home";
    fs::create_directory_symlink(zop_home, home / ".zop");

    const vesk_test::env_list through_zop_home = {{"HOME", home.string()},
                                                  {"ZOP_HOME", zop_home.string()}};
    const vesk_test::env_list through_home = {{"HOME", home.string()}};
    for (const auto& vars : {through_zop_home, through_home}) {
        auto d = run_vesk(io, {"deliver", "linked-agent", "friend"}, "across the link", vars);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.err, "");
        auto with_session = vars;
        with_session.emplace_back("VESK_SESSION_ID", "s-linked");
        auto c = run_vesk(io, {"hook-check"}, "", with_session);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(vesk_test::printed_messages(c.out),
                  (std::vector<vesk_test::printed_message>{{"friend", "across the link"}}));
    }
    EXPECT_FALSE(fs::exists(disk / "zop-home" / "veskery-real" / "linked-agent" / ".has-messages"));
}

// A backlog is handed over a page at a time, oldest first: at most 1 MiB of output per check
// (one larger message goes alone), the rest announced on the root, left pending and the marker
// kept.
TEST_F(vesk_e2e, backlog_is_drained_a_page_per_check_oldest_first) {
    const auto perch = vesk_test::make_perch(data, "busy-agent", "s-busy");
    const std::string big_a(600 * 1024, 'a');
    const std::string big_b(600 * 1024, 'b');
    const std::string huge(1024 * 1024, 'h'); // with its sender, beyond the budget
    for (const auto* body : {&big_a, &big_b, &huge}) {
        ASSERT_EQ(deliver("busy-agent", "friend", *body).status, 0);
    }
    ASSERT_EQ(deliver("busy-agent", "friend", "small").status, 0);
    vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:late\nfrom the inbox");

    using messages = std::vector<vesk_test::printed_message>;
    struct page {
        messages printed;
        std::string waiting; // the announcement, empty when nothing is left
    };
    const page pages[] = {
        {{{"friend", big_a}}, "<vesk_messages waiting=\"4\">"},
        {{{"friend", big_b}}, "<vesk_messages waiting=\"3\">"},
        {{{"friend", huge}}, "<vesk_messages waiting=\"2\">"},
        {{{"friend", "small"}, {"late", "from the inbox"}}, ""},
    };
    for (const auto& expected : pages) {
        SCOPED_TRACE(expected.waiting);
        auto r = hook_check("s-busy");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(vesk_test::printed_messages(r.out), expected.printed);
        const auto context = context_of(r.out);
        if (expected.waiting.empty()) {
            EXPECT_TRUE(context.starts_with("<vesk_messages>")) << context.substr(0, 80);
            EXPECT_FALSE(fs::exists(perch / ".has-messages"));
        } else {
            EXPECT_TRUE(context.starts_with(expected.waiting)) << context.substr(0, 80);
            EXPECT_TRUE(context.ends_with("</message></vesk_messages>"));
            EXPECT_TRUE(fs::exists(perch / ".has-messages"));
        }
    }
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
    EXPECT_EQ(hook_check("s-busy").out, "");
}

// Two agents, each with a message waiting: X the environment's session, Y the payload's. A
// payload is read for what it says (a lone surrogate escape anywhere reads as U+FFFD, numbers of
// any size, the last of duplicate members, nesting of any depth, any size): on a prompt only Y
// gets its message, on another event nobody does. A payload that cannot be read, or whose
// session is there but unusable, hands over nothing to anybody, and the environment's session
// never stands in for it. Y's registration spells its session with a lone surrogate escape too,
// so both sides read it alike.
TEST_F(vesk_e2e, a_payload_is_read_for_what_it_says_or_nothing_is_handed_over) {
    const auto x = vesk_test::make_perch(data, "x-agent", "SX");
    const auto y = vesk_test::make_perch(data, "y-agent", "SY");
    vesk_test::write_text(y / "info.json", R"({"vesk_id":"y-agent","session_id":"SY\udc80"})");
    const std::string y_session = R"("session_id":"SY\udc80")";
    const std::string big(1536 * 1024, 'b');
    struct row {
        const char* name;
        std::string members; // the payload's members; the event is added to them
        bool readable;       // false: `members` is the whole payload, as it is
        bool names_y;        // the payload names Y's session, usably
    };
    const row rows[] = {
        {"lone surrogates in the prompt", y_session + R"(,"prompt":"cut \ud83d here \udc00")", true,
         true},
        {"a lone surrogate in a tool input", y_session + R"(,"tool_input":{"command":["\ud800"]})",
         true, true},
        {"numbers beyond double range", R"("n":1e999999,)" + y_session + R"(,"m":-1E-999999)", true,
         true},
        {"the last of duplicate members counts", R"("session_id":"SX",)" + y_session, true, true},
        {"deep nesting",
         R"("deep":)" + std::string(50000, '[') + std::string(50000, ']') + "," + y_session, true,
         true},
        {"over 1 MiB around the session",
         R"("a":")" + big + "\"," + y_session + R"(,"z":")" + big + "\"", true, true},
        {"a raw byte that is not UTF-8", "{" + y_session + ",\"prompt\":\"\xff\"}", false, false},
        {"trailing garbage", "{" + y_session + "} x", false, false},
        {"a NUL after the object", "{" + y_session + std::string("}\0", 2), false, false},
        {"cut short", "{" + y_session + R"(,"prompt":"half)", false, false},
        {"UTF-16", std::string("\xff\xfe{\0}\0", 6), false, false},
        {"an empty session", R"("session_id":"")", true, false},
        {"a session that is null", R"("session_id":null)", true, false},
        {"a session of 300 bytes", R"("session_id":")" + std::string(300, 's') + "\"", true, false},
        {"a session with a control character", R"("session_id":"SY\u0001")", true, false},
    };
    struct hook {
        const char* name;
        const char* word;
        std::optional<std::string> event; // appended to a readable payload
        bool hands_over;
    };
    const hook hooks[] = {
        {"a prompt without an event", "hook-check", std::nullopt, true},
        {"PostToolUse", "hook-check", "PostToolUse", true},
        {"PreToolUse", "hook-check", "PreToolUse", false},
        {"an event that is not a string", "hook-check", "7", false},
        {"hook-idle", "hook-idle", "Stop", false},
    };
    for (const auto& r : rows) {
        for (const auto& h : hooks) {
            SCOPED_TRACE(std::string(r.name) + ", " + h.name);
            for (const auto& perch : {x, y}) {
                fs::remove(perch / "spool.db");
                vesk_test::seed_row(perch / "spool.db", "friend",
                                    "for " + perch.filename().string());
                vesk_test::write_text(perch / ".has-messages", "");
                vesk_test::write_text(perch / ".idle-ready", "");
            }
            std::string payload = r.members;
            if (r.readable) {
                payload = "{" + r.members;
                if (h.event) {
                    payload += R"(,"hook_event_name":)" +
                               (*h.event == "7" ? *h.event : "\"" + *h.event + "\"");
                }
                payload += "}";
            }
            const auto result = run_vesk(io, {h.word}, payload, env("SX"));
            EXPECT_EQ(result.status, 0);
            const bool y_gets = r.names_y && h.hands_over;
            using messages = std::vector<vesk_test::printed_message>;
            const messages expected = y_gets ? messages{{"friend", "for y-agent"}} : messages{};
            EXPECT_EQ(vesk_test::printed_messages(result.out), expected);
            EXPECT_EQ(vesk_test::count_rows(y / "spool.db", 0), y_gets ? 0 : 1);
            EXPECT_EQ(fs::exists(y / ".has-messages"), !y_gets);
            // A hook for Y marks it busy (check) or idle (idle), whatever it hands over.
            EXPECT_EQ(fs::exists(y / ".idle-ready"),
                      !r.names_y || h.word == std::string("hook-idle"));
            // X is another conversation's agent: nothing of it is touched.
            EXPECT_EQ(vesk_test::count_rows(x / "spool.db", 0), 1);
            EXPECT_TRUE(fs::exists(x / ".has-messages"));
            EXPECT_TRUE(fs::exists(x / ".idle-ready"));
        }
    }
}

// A hook's standard input may be a non-blocking pipe the host writes only a moment later: each
// command waits for it rather than giving up.
TEST_F(vesk_e2e, a_payload_or_body_written_late_to_a_non_blocking_pipe_is_waited_for) {
    const auto perch = vesk_test::make_perch(data, "late-agent", "s-late");
    const auto late = vesk_test::input_source::late_nonblocking_pipe;
    const auto d = run_vesk(io, {"deliver", "late-agent", "friend"}, "sent late\n",
                            env(std::nullopt), output_sink::file, {}, late);
    EXPECT_EQ(d.status, 0) << d.err;
    const auto c = run_vesk(io, {"hook-check"}, R"({"session_id":"s-late"})", env(std::nullopt),
                            output_sink::file, {}, late);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(vesk_test::printed_messages(c.out),
              (std::vector<vesk_test::printed_message>{{"friend", "sent late"}}));
    const auto i = run_vesk(io, {"hook-idle"}, R"({"session_id":"s-late"})", env(std::nullopt),
                            output_sink::file, {}, late);
    EXPECT_EQ(i.err, "");
    EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
}

// An agent is found by the first check after it registers, however it does: its perch made
// first and its info.json written after, an info.json rewritten to carry the session (no folder
// changes), or one emptied for a moment and written again.
TEST_F(vesk_e2e, an_agent_is_found_by_the_next_check_after_it_registers) {
    vesk_test::make_perch(data, "other-agent", "s-other");
    const auto perch = data / "veskery" / "new-agent";
    fs::create_directories(perch / "inbox");
    vesk_test::write_text(perch / "inbox" / "100-1.msg", "__REPLY_TO__:early\nwaiting for you");
    EXPECT_EQ(hook_check("s-new").out, "");
    vesk_test::write_text(perch / "info.json", R"({"vesk_id":"new-agent","session_id":"s-new"})");
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-new").out),
              (std::vector<vesk_test::printed_message>{{"early", "waiting for you"}}));

    vesk_test::write_text(perch / "info.json", R"({"vesk_id":"new-agent","session_id":"s-moved"})");
    vesk_test::write_text(perch / "inbox" / "200-1.msg", "__REPLY_TO__:x\nafter the move");
    EXPECT_EQ(hook_check("s-new").out, "");
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-moved").out),
              (std::vector<vesk_test::printed_message>{{"x", "after the move"}}));

    vesk_test::write_text(perch / "inbox" / "300-1.msg", "__REPLY_TO__:x\nafter the restore");
    vesk_test::write_text(perch / "info.json", "");
    EXPECT_EQ(hook_check("s-moved").out, "");
    vesk_test::write_text(perch / "info.json", R"({"vesk_id":"new-agent","session_id":"s-moved"})");
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-moved").out),
              (std::vector<vesk_test::printed_message>{{"x", "after the restore"}}));
}

// Expired rows cost a check nothing: with a hundred thousand of them ahead of a live one, the
// first check hands the live one over, and all are retired.
TEST_F(vesk_e2e, expired_rows_ahead_of_a_live_one_do_not_hold_it_back) {
    const auto perch = vesk_test::make_perch(data, "ttl-agent", "s-ttl");
    vesk_test::seed_row(perch / "spool.db", "first", "created long ago", 0, 0);
    vesk_test::exec_sql(perch / "spool.db", "UPDATE messages SET delivered = 1");
    vesk_test::exec_sql(perch / "spool.db",
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i "
                        "< 100000) INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                        "SELECT 'old', 'expired ' || i, 1000, 60 FROM n");
    vesk_test::seed_row(perch / "spool.db", "live", "still wanted");
    vesk_test::write_text(perch / ".has-messages", "");

    const auto r = hook_check("s-ttl");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(vesk_test::printed_messages(r.out),
              (std::vector<vesk_test::printed_message>{{"live", "still wanted"}}));
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    EXPECT_EQ(hook_check("s-ttl").out, "");
}

// No check prints more than a bounded line. A message larger than that (another writer's 64 MiB
// body of characters that each take five bytes once escaped) is handed over cut, with a notice
// of its size and of where it is kept whole, and marked: it blocks none behind it.
TEST_F(vesk_e2e, one_check_prints_a_bounded_line_and_a_larger_message_is_cut_not_stuck) {
    constexpr std::size_t limit = 8 * 1024 * 1024; // the bound CONTRACT.md states
    const auto perch = vesk_test::make_perch(data, "big-agent", "s-big");
    const std::string huge(64 * 1024 * 1024, '&');
    vesk_test::seed_row(perch / "spool.db", "writer", huge);
    vesk_test::seed_row(perch / "spool.db", "writer", "the one behind it");

    const auto first = hook_check("s-big");
    EXPECT_LE(first.out.size(), limit);
    const auto got = vesk_test::printed_messages(first.out);
    ASSERT_EQ(got.size(), 1u);
    const std::string& body = got[0].body;
    const auto notice = body.find("\n\n[vesk: this message is 67108864 bytes long");
    ASSERT_NE(notice, std::string::npos) << body.substr(body.size() - 300);
    EXPECT_GT(notice, limit / 8) << "most of the line carries the message";
    EXPECT_EQ(body.substr(0, notice), std::string(notice, '&'));
    EXPECT_NE(body.find((perch / "spool.db").string() + ", row 1"), std::string::npos)
        << body.substr(notice);
    EXPECT_TRUE(vesk_test::context_of(first.out).starts_with("<vesk_messages waiting=\"1\">"));
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 1);
    EXPECT_EQ(
        vesk_test::query_int(perch / "spool.db", "SELECT length(body) FROM messages WHERE id = 1"),
        static_cast<std::int64_t>(huge.size()))
        << "the row keeps the whole message";

    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-big").out),
              (std::vector<vesk_test::printed_message>{{"writer", "the one behind it"}}));
}

// Any inbox file deliver would take reaches the agent whole, alone when it is larger than the
// budget; one larger than any output is handed over cut and kept whole; and a file no check can
// claim keeps the waiting marker up.
TEST_F(vesk_e2e, large_inbox_files_reach_the_agent) {
    const auto perch = vesk_test::make_perch(data, "inbox-agent", "s-inbox");
    const auto inbox = perch / "inbox";
    const std::string two_mib = [] {
        std::string text;
        for (int line = 0; text.size() < 2 * 1024 * 1024; ++line) {
            text += "line " + std::to_string(line) + ": text, é, 日本, <tags> & more\n";
        }
        return text;
    }();
    const std::string ampersands(1024 * 1024, '&');
    const std::string long_sender(100 * 1024, 's');
    vesk_test::write_text(inbox / "100-1.msg", "__REPLY_TO__:big\n" + two_mib);
    vesk_test::write_text(inbox / "200-1.msg", "__REPLY_TO__:" + long_sender + "\n" + ampersands);
    vesk_test::write_text(inbox / "300-1.msg", "__REPLY_TO__:small\nafter them");
    using messages = std::vector<vesk_test::printed_message>;
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-inbox").out), (messages{{"big", two_mib}}));
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-inbox").out),
              (messages{{long_sender, ampersands}}));
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-inbox").out),
              (messages{{"small", "after them"}}));
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));

    const std::string twelve_mib(12 * 1024 * 1024, 'x');
    vesk_test::write_text(inbox / "400-1.msg", "__REPLY_TO__:huge\n" + twelve_mib);
    const auto cut = vesk_test::printed_messages(hook_check("s-inbox").out);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].sender, "huge");
    EXPECT_TRUE(cut[0].body.starts_with(std::string(1024 * 1024, 'x')));
    EXPECT_NE(cut[0].body.find("this message is 12582912 bytes long"), std::string::npos);
    EXPECT_NE(cut[0].body.find((perch / ".vesk-oversized" / "400-1.msg").string()),
              std::string::npos);
    EXPECT_EQ(vesk_test::read_text(perch / ".vesk-oversized" / "400-1.msg"),
              "__REPLY_TO__:huge\n" + twelve_mib);
    EXPECT_TRUE(fs::is_empty(inbox));

    // Nothing can be claimed while a file stands where the claim folder goes.
    vesk_test::write_text(perch / ".vesk-claimed", "in the way");
    vesk_test::write_text(inbox / "500-1.msg", "__REPLY_TO__:x\nstuck for now");
    vesk_test::write_text(perch / ".has-messages", "");
    const auto stuck = hook_check("s-inbox");
    EXPECT_EQ(stuck.out, "");
    EXPECT_NE(stuck.err.find("cannot be claimed"), std::string::npos) << stuck.err;
    EXPECT_TRUE(fs::exists(perch / ".has-messages")) << "a message file still waits";
    fs::remove(perch / ".vesk-claimed");
    EXPECT_EQ(vesk_test::printed_messages(hook_check("s-inbox").out),
              (messages{{"x", "stuck for now"}}));
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
}

// A registration deliver accepts is one a check can find: an info.json that spells its session
// with a lone surrogate escape is read as a payload naming it is.
TEST_F(vesk_e2e, an_agent_deliver_accepts_is_one_a_check_finds) {
    const auto perch = vesk_test::make_perch(data, "odd-agent", "unused");
    vesk_test::write_text(perch / "info.json", R"({"vesk_id":"odd-agent","session_id":"s\udc80"})");
    ASSERT_EQ(deliver("odd-agent", "friend", "found").status, 0);
    const auto r = run_vesk(io, {"hook-check"}, R"({"session_id":"s\udc80"})", env(std::nullopt));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(vesk_test::printed_messages(r.out),
              (std::vector<vesk_test::printed_message>{{"friend", "found"}}));
}

// Run by root into another user's perch, deliver leaves files that user owns: the user's own
// checks and deliveries go on working.
TEST_F(vesk_e2e, files_created_in_a_perch_belong_to_the_perchs_owner) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to deliver into a perch another user owns";
    }
    constexpr unsigned nobody = 65534;
    std::optional<vesk_test::temp_dir> open_dir;
    if (!vesk_test::others_can_enter(root.path())) {
        if (!vesk_test::others_can_enter("/tmp")) {
            GTEST_SKIP() << "no temporary folder another user can enter";
        }
        open_dir.emplace("/tmp");
        fs::permissions(open_dir->path(),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    const vesk_test::sandbox box(open_dir ? open_dir->path() : root.path() / "open");
    fs::permissions(box.root,
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const auto perch = vesk_test::make_perch(box.data, "user-agent", "s-user");
    for (const auto& entry : fs::recursive_directory_iterator(box.home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
    }
    ASSERT_EQ(::chown(box.home.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(box.io.c_str(), nobody, nobody), 0);

    const auto by_root =
        run_vesk(box.io, {"deliver", "user-agent", "service"}, "from root", box.env(std::nullopt));
    ASSERT_EQ(by_root.status, 0) << by_root.err;
    for (const char* name : {"spool.db", ".has-messages"}) {
        struct stat st {};
        ASSERT_EQ(::stat((perch / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, nobody) << name;
        EXPECT_EQ(st.st_gid, nobody) << name;
    }
    const vesk_test::run_as user{nobody, nobody};
    const auto by_user = run_vesk(box.io, {"deliver", "user-agent", "friend"}, "from the user",
                                  box.env(std::nullopt), output_sink::file, user);
    EXPECT_EQ(by_user.status, 0) << by_user.err;
    const auto check = run_vesk(box.io, {"hook-check"}, R"({"session_id":"s-user"})",
                                box.env(std::nullopt), output_sink::file, user);
    EXPECT_EQ(check.err, "");
    EXPECT_EQ(vesk_test::printed_messages(check.out),
              (std::vector<vesk_test::printed_message>{{"service", "from root"},
                                                       {"friend", "from the user"}}));
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
}

} // namespace
