// Runs the built vesk as a child process against a data home in a temporary directory, the way
// the host and other agents do, and checks its output, exit status and the files it leaves.
#include "e2e_support.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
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

// A 1 MiB tmpfs mounted over a test's directory, unmounted at the end of the test.
struct small_tmpfs {
    fs::path dir;
    bool ok = false;
    std::string why;

    static small_tmpfs over(const fs::path& dir) {
        small_tmpfs m{dir};
        m.ok = ::mount("vesk-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       "size=1m,mode=0755") == 0;
        if (!m.ok) {
            m.why = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) +
                    "): needs root and a mount namespace that allows it";
        }
        return m;
    }
    bool make_read_only() const {
        return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    small_tmpfs(small_tmpfs&& other) noexcept
        : dir(std::move(other.dir)), ok(std::exchange(other.ok, false)), why(std::move(other.why)) {
    }
    small_tmpfs& operator=(small_tmpfs&&) = delete;
    ~small_tmpfs() {
        if (ok) {
            ::umount2(dir.c_str(), MNT_DETACH);
        }
    }

private:
    explicit small_tmpfs(fs::path d) : dir(std::move(d)) {}
};

// A home on a read-only file system: a check with nothing waiting has nothing to change, so it
// says nothing, although the file system refuses even to look for the idle marker it removes.
TEST_F(vesk_e2e, read_only_home_with_nothing_waiting_is_quiet) {
    const auto mounted = small_tmpfs::over(home);
    if (!mounted.ok) {
        GTEST_SKIP() << mounted.why;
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
// before printing, or every prompt prints the same messages again. Once space is freed, the
// messages are handed over exactly once.
TEST_F(vesk_e2e, full_disk_prints_nothing_until_the_marking_can_be_recorded) {
    // A small file system of its own, so that filling it harms nothing else.
    const auto mounted = small_tmpfs::over(home);
    if (!mounted.ok) {
        GTEST_SKIP() << mounted.why;
    }

    vesk_test::make_perch(data, "full-agent", "s-full");
    for (const char* body : {"one", "two"}) {
        ASSERT_EQ(deliver("full-agent", "x", body).status, 0);
    }
    ASSERT_EQ(hook_check("s-nobody").status, 0); // the session cache is written while there is room
    const auto filler = home / "filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        ::close(fd);
    }

    for (int prompt = 0; prompt < 3; ++prompt) {
        SCOPED_TRACE(prompt);
        const auto check = hook_check("s-full");
        EXPECT_EQ(check.status, 0);
        EXPECT_EQ(check.out, "");
        EXPECT_NE(check.err.find("cannot record deliveries"), std::string::npos) << check.err;
    }
    EXPECT_EQ(vesk_test::count_rows(data / "veskery" / "full-agent" / "spool.db", 0), 2);
    EXPECT_TRUE(fs::exists(data / "veskery" / "full-agent" / ".has-messages"));

    fs::remove(filler);
    const auto freed = hook_check("s-full");
    EXPECT_EQ(vesk_test::printed_messages(freed.out),
              (std::vector<vesk_test::printed_message>{{"x", "one"}, {"x", "two"}}));
    EXPECT_EQ(hook_check("s-full").out, "");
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

    // A broken payload is reported, and the environment still gets the job done.
    vesk_test::seed_row(mine / "spool.db", "a", "after broken payload");
    r = run_vesk(io, {"hook-check"}, "{not json", env("s-mine"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("vesk: hook payload is not JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("after broken payload"), std::string::npos) << r.out;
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

// What became of the seeded message after a bad request.
enum class outcome {
    untouched, // refused: no output and not a byte changed in the sandbox
    delivered, // the hook still found the agent (through the environment or a scan) and printed it
};

struct bad_input {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> session;
    std::function<void(const fs::path& sandbox, const fs::path& perch)> setup;
    int status;
    std::string reason; // expected on stderr; empty means stderr stays empty
    outcome result = outcome::untouched;
    // Run the child as an unprivileged user, so that file permissions bite even when the tests
    // run as root.
    bool unprivileged = false;
    vesk_test::input_source stdin_source = vesk_test::input_source::file;
};

// Gives the owner write access again to everything below `dir`, so a case that made part of
// the sandbox read-only cannot stop the next one from clearing it.
void make_writable(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

// Whether a user who is neither owner nor group member can reach `dir`: a TMPDIR made by
// `mktemp -d` (mode 0700) keeps everyone but its owner out of everything below it.
bool others_can_enter(const fs::path& dir) {
    for (auto p = fs::absolute(dir); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (p == p.parent_path()) {
            break;
        }
    }
    return true;
}

// Every bad request and every broken file a hook may meet: the exit status, the reason on
// stderr, no message lost (the seeded row is either still pending, bytes unchanged, or was
// printed and marked delivered) and nothing written outside the data home.
TEST_F(vesk_e2e, bad_input_is_refused_with_a_reason_and_loses_nothing) {
    const std::string big(1024 * 1024 + 2, 'x');
    // A long prompt pasted into the host: the payload is read whatever its size.
    const std::string huge_payload = R"({"prompt":")" + std::string(64 * 1024 * 1024, 'p') +
                                     R"(","session_id":"s-2","nested":{"session_id":"x"}})";
    auto no_setup = [](const fs::path&, const fs::path&) {};
    auto corrupt_spool = [](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "spool.db", std::string(4096, 'G'));
    };
    auto spool_is_a_directory = [](const fs::path&, const fs::path& perch) {
        fs::remove(perch / "spool.db");
        fs::create_directory(perch / "spool.db");
    };
    auto remove_data_home = [](const fs::path& sandbox, const fs::path&) {
        fs::remove_all(sandbox / "home" / ".zop");
    };
    auto corrupt_info = [](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "info.json",
                              "{\"vesk_id\":\"msg-agent\",\"session_id\":\"s-");
    };
    auto info_not_an_object = [](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "info.json", R"(["s-2"])");
    };
    auto cache = [](std::string text) {
        return [text](const fs::path&, const fs::path& perch) {
            vesk_test::write_text(perch.parent_path() / ".session-cache", text);
        };
    };
    // Something the sandbox keeps outside the data home, which no command may read or change.
    auto outside = [](const fs::path& sandbox) {
        const auto dir = sandbox / "outside";
        fs::create_directories(dir);
        return dir;
    };
    auto linked_perch = [outside](const fs::path& sandbox, const fs::path& perch) {
        const auto target = outside(sandbox) / "msg-agent";
        vesk_test::write_text(perch / ".idle-ready", "");
        fs::rename(perch, target);
        fs::create_directory_symlink(target, perch);
    };
    auto linked_inbox = [outside](const fs::path& sandbox, const fs::path& perch) {
        const auto target = outside(sandbox) / "inbox";
        fs::create_directories(target);
        vesk_test::write_text(target / "100-99999.msg", "__REPLY_TO__:x\nnot for this agent");
        fs::remove_all(perch / "inbox");
        fs::create_directory_symlink(target, perch / "inbox");
    };
    auto linked_spool = [outside](const fs::path& sandbox, const fs::path& perch) {
        const auto target = outside(sandbox) / "spool.db";
        fs::rename(perch / "spool.db", target);
        fs::create_symlink(target, perch / "spool.db");
    };
    auto fifo = [](const fs::path& file) {
        fs::remove(file);
        if (::mkfifo(file.c_str(), 0644) != 0) {
            throw std::runtime_error("cannot create FIFO " + file.string());
        }
    };
    auto side_fifo = [fifo](std::string name) {
        return [fifo, name](const fs::path&, const fs::path& perch) { fifo(perch / name); };
    };
    auto fifo_cache = [fifo](const fs::path&, const fs::path& perch) {
        fifo(perch.parent_path() / ".session-cache");
    };
    // A perch that sorts before the agent's, so a scan meets it first.
    auto fifo_info_before = [fifo](const fs::path&, const fs::path& perch) {
        const auto earlier =
            vesk_test::make_perch(perch.parent_path().parent_path(), "a-agent", "s-other");
        fifo(earlier / "info.json");
    };
    auto inbox_file = [](std::string content) {
        return [content](const fs::path&, const fs::path& perch) {
            vesk_test::write_text(perch / "inbox" / "100-99999.msg", content);
        };
    };
    auto fifo_msg = [fifo](const fs::path&, const fs::path& perch) {
        fifo(perch / "inbox" / "100-99999.msg");
    };
    auto linked_msg = [outside](const fs::path& sandbox, const fs::path& perch) {
        const auto target = outside(sandbox) / "secret.txt";
        vesk_test::write_text(target, "__REPLY_TO__:x\nsecret");
        fs::create_symlink(target, perch / "inbox" / "100-99999.msg");
    };
    constexpr unsigned nobody = 65534;
    // Only the directories are read-only: the files stay the tool's own, as they would be for an
    // agent whose perch was locked down after it wrote them.
    auto read_only_perch = [](const fs::path& sandbox, const fs::path& perch) {
        if (::geteuid() == 0) {
            for (const char* file : {"spool.db", ".has-messages", "info.json", "ready"}) {
                if (::chown((perch / file).c_str(), nobody, nobody) != 0) {
                    throw std::runtime_error("cannot chown " + (perch / file).string());
                }
            }
        }
        // The unprivileged child must be able to reach the perch, just not change it.
        for (auto dir = perch.parent_path(); dir != sandbox.parent_path();
             dir = dir.parent_path()) {
            fs::permissions(dir,
                            fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        }
        for (const auto& dir : {perch / "inbox", perch}) {
            fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
        }
    };
    // The inbox alone is read-only: the agent can take its spool rows but claim no inbox file.
    auto read_only_inbox = [](const fs::path& sandbox, const fs::path& perch) {
        vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:x\nstuck");
        if (::geteuid() == 0) {
            for (const auto& entry : fs::recursive_directory_iterator(perch)) {
                if (entry.path().parent_path() != perch / "inbox" &&
                    ::chown(entry.path().c_str(), nobody, nobody) != 0) {
                    throw std::runtime_error("cannot chown " + entry.path().string());
                }
            }
            if (::chown(perch.c_str(), nobody, nobody) != 0 ||
                ::chown((perch / "inbox").c_str(), 0, 0) != 0) {
                throw std::runtime_error("cannot chown " + perch.string());
            }
        }
        for (auto dir = perch.parent_path(); dir != sandbox.parent_path();
             dir = dir.parent_path()) {
            fs::permissions(dir, fs::perms::others_exec | fs::perms::others_read,
                            fs::perm_options::add);
        }
        fs::permissions(perch / "inbox", fs::perms::owner_read | fs::perms::owner_exec |
                                             fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    };
    const std::string payload = R"({"session_id":"s-2"})";
    auto event = [](const std::string& name) {
        return R"({"session_id":"s-2","hook_event_name":")" + name + "\"}";
    };
    using vesk_test::input_source;
    const bad_input cases[] = {
        {"check, unknown session",
         {"hook-check"},
         R"({"session_id":"nobody"})",
         "nobody",
         no_setup,
         0,
         "no agent has session nobody"},
        {"check, no session", {"hook-check"}, "{}", std::nullopt, no_setup, 0, "no session id"},
        {"check, empty payload and no session",
         {"hook-check"},
         "",
         std::nullopt,
         no_setup,
         0,
         "no session id"},
        {"check, payload not JSON",
         {"hook-check"},
         "{\"session_id\":",
         "s-2",
         no_setup,
         0,
         "hook payload is not JSON",
         outcome::delivered},
        {"check, payload a JSON array",
         {"hook-check"},
         R"(["s-2"])",
         "s-2",
         no_setup,
         0,
         "not a JSON object",
         outcome::delivered},
        {"check, payload of 64 MiB",
         {"hook-check"},
         huge_payload,
         std::nullopt,
         no_setup,
         0,
         "",
         outcome::delivered},
        {"check, Stop event", {"hook-check"}, event("Stop"), "s-2", no_setup, 0, "'Stop'"},
        {"check, empty event name", {"hook-check"}, event(""), "s-2", no_setup, 0, "''"},
        {"check, PreToolUse event",
         {"hook-check"},
         event("PreToolUse"),
         "s-2",
         no_setup,
         0,
         "does not show its context"},
        {"check, SessionStart event",
         {"hook-check"},
         event("SessionStart"),
         std::nullopt,
         no_setup,
         0,
         "",
         outcome::delivered},
        {"check, extra argument", {"hook-check", "extra"}, payload, "s-2", no_setup, 0, "extra"},
        {"idle, extra argument", {"hook-idle", "extra"}, payload, "s-2", no_setup, 0, "extra"},
        {"check, symlinked perch",
         {"hook-check"},
         payload,
         "s-2",
         linked_perch,
         0,
         "symbolic link"},
        {"check, cache naming a symlinked perch",
         {"hook-check"},
         payload,
         "s-2",
         [&](const fs::path& sandbox, const fs::path& perch) {
             cache(R"({"s-2":"msg-agent"})")(sandbox, perch);
             linked_perch(sandbox, perch);
         },
         0,
         "symbolic link"},
        {"idle, symlinked perch", {"hook-idle"}, payload, "s-2", linked_perch, 0, "symbolic link"},
        {"check, symlinked inbox",
         {"hook-check"},
         payload,
         "s-2",
         linked_inbox,
         0,
         "symbolic link",
         outcome::delivered},
        {"check, symlinked inbox file",
         {"hook-check"},
         payload,
         "s-2",
         linked_msg,
         0,
         "symbolic link",
         outcome::delivered},
        {"check, symlinked spool",
         {"hook-check"},
         payload,
         "s-2",
         linked_spool,
         0,
         "refusing to follow the symbolic link"},
        // SQLite would open these to look for a hot journal and wait for a writer for ever.
        {"check, journal a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         side_fifo("spool.db-journal"),
         0,
         "spool.db-journal is not a regular file"},
        {"check, WAL a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         side_fifo("spool.db-wal"),
         0,
         "spool.db-wal is not a regular file"},
        {"deliver, journal a FIFO",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         side_fifo("spool.db-journal"),
         1,
         "spool.db-journal is not a regular file"},
        {"check, session cache a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_cache,
         0,
         "not a regular file",
         outcome::delivered},
        {"check, an earlier perch's info.json a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_info_before,
         0,
         "not a regular file",
         outcome::delivered},
        {"check, inbox file a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_msg,
         0,
         "not a regular file",
         outcome::delivered},
        {"check, inbox file of 2 MB",
         {"hook-check"},
         payload,
         "s-2",
         inbox_file("__REPLY_TO__:x\n" + std::string(2 * 1024 * 1024, 'm')),
         0,
         "larger than",
         outcome::delivered},
        {"check, read-only inbox",
         {"hook-check"},
         payload,
         "s-2",
         read_only_inbox,
         0,
         "cannot be claimed",
         outcome::delivered,
         true},
        {"check, payload with invalid UTF-8",
         {"hook-check"},
         "{\"session_id\":\"s-2\xff\xfe\"}",
         std::nullopt,
         no_setup,
         0,
         "hook payload is not JSON"},
        {"check, session id a member of the wrong type",
         {"hook-check"},
         R"({"session_id":["s-2"]})",
         "s-2",
         no_setup,
         0,
         "not a string",
         outcome::delivered},
        {"check, session id with a control character",
         {"hook-check"},
         "{\"session_id\":\"s-2\\u0007\"}",
         std::nullopt,
         no_setup,
         0,
         "ignoring unusable session_id"},
        {"check, session id climbing out",
         {"hook-check"},
         R"({"session_id":"../../msg-agent"})",
         std::nullopt,
         no_setup,
         0,
         "no agent has session ../../msg-agent"},
        {"check, session id naming a file",
         {"hook-check"},
         R"({"session_id":"msg-agent/info.json"})",
         std::nullopt,
         no_setup,
         0,
         "no agent has session msg-agent/info.json"},
        {"check, corrupt info.json",
         {"hook-check"},
         payload,
         "s-2",
         corrupt_info,
         0,
         "no agent has session s-2"},
        {"check, info.json not an object",
         {"hook-check"},
         payload,
         "s-2",
         info_not_an_object,
         0,
         "no agent has session s-2"},
        {"check, corrupt session cache",
         {"hook-check"},
         payload,
         "s-2",
         cache("{\"s-2\":\"msg-ag"),
         0,
         "ignoring corrupt session cache",
         outcome::delivered},
        {"check, session cache of the wrong shape",
         {"hook-check"},
         payload,
         "s-2",
         cache(R"([["s-2","msg-agent"]])"),
         0,
         "ignoring corrupt session cache",
         outcome::delivered},
        {"check, session cache naming a path outside",
         {"hook-check"},
         payload,
         "s-2",
         cache(R"({"s-2":"../../.."})"),
         0,
         "",
         outcome::delivered},
        {"check, missing data home",
         {"hook-check"},
         payload,
         "s-2",
         remove_data_home,
         0,
         "does not exist"},
        {"idle, missing data home",
         {"hook-idle"},
         payload,
         "s-2",
         remove_data_home,
         0,
         "does not exist"},
        {"check, corrupt spool", {"hook-check"}, payload, "s-2", corrupt_spool, 0, "spool.db"},
        {"check, spool a directory",
         {"hook-check"},
         payload,
         "s-2",
         spool_is_a_directory,
         0,
         "spool.db"},
        {"check, read-only perch",
         {"hook-check"},
         payload,
         "s-2",
         read_only_perch,
         0,
         "spool.db",
         outcome::untouched,
         true},
        {"deliver, read-only perch",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         read_only_perch,
         1,
         "spool.db",
         outcome::untouched,
         true},
        {"deliver, symlinked perch",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         linked_perch,
         1,
         "symbolic link"},
        {"deliver, symlinked spool",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         linked_spool,
         1,
         "refusing to follow the symbolic link"},
        {"deliver, empty body", {"deliver", "msg-agent", "x"}, "", {}, no_setup, 1, "empty"},
        {"deliver, body only a line feed",
         {"deliver", "msg-agent", "x"},
         "\n",
         {},
         no_setup,
         1,
         "empty"},
        {"deliver, closed standard input",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         no_setup,
         1,
         "cannot read standard input",
         outcome::untouched,
         false,
         input_source::closed},
        {"deliver, slash in agent",
         {"deliver", "msg-agent/inbox", "x"},
         "hi",
         {},
         no_setup,
         1,
         "invalid agent name"},
        {"deliver, parent agent",
         {"deliver", "../escape", "x"},
         "hi",
         {},
         no_setup,
         1,
         "invalid agent name"},
        {"deliver, dot-dot agent",
         {"deliver", "..", "x"},
         "hi",
         {},
         no_setup,
         1,
         "invalid agent name"},
        {"deliver, hidden agent",
         {"deliver", ".hidden", "x"},
         "hi",
         {},
         no_setup,
         1,
         "invalid agent name"},
        {"deliver, missing perch",
         {"deliver", "ghost-agent", "x"},
         "hi",
         {},
         no_setup,
         1,
         "no agent ghost-agent"},
        {"deliver, missing data home",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         remove_data_home,
         1,
         "no agent msg-agent"},
        {"deliver, empty sender",
         {"deliver", "msg-agent", ""},
         "hi",
         {},
         no_setup,
         2,
         "sender must not be empty"},
        {"deliver, oversized body",
         {"deliver", "msg-agent", "x"},
         big,
         {},
         no_setup,
         1,
         "larger than 1048576 bytes"},
        {"deliver, corrupt spool",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         corrupt_spool,
         1,
         "spool.db"},
        {"deliver, spool a directory",
         {"deliver", "msg-agent", "x"},
         "hi",
         {},
         spool_is_a_directory,
         1,
         "spool.db"},
        {"deliver, missing sender",
         {"deliver", "msg-agent"},
         "hi",
         {},
         no_setup,
         2,
         "sender is required"},
        {"unknown command", {"bogus"}, "", {}, no_setup, 2, "unknown command 'bogus'"},
    };
    const bool root_user = ::geteuid() == 0;
    // The unprivileged cases run the tool as another user, who must be able to enter the
    // sandbox; where the temporary directory keeps others out, the sandbox moves below /tmp.
    std::optional<vesk_test::temp_dir> open_root;
    fs::path sandbox = root.path();
    if (root_user && !others_can_enter(sandbox.parent_path())) {
        open_root.emplace("/tmp");
        sandbox = open_root->path();
        fs::permissions(sandbox, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
        home = sandbox / "home";
        data = home / ".zop";
        io = sandbox / "io";
        fs::create_directories(io);
    }
    const bool can_drop = !root_user || others_can_enter(sandbox.parent_path());
    std::string skipped;
    for (const auto& c : cases) {
        if (c.unprivileged && root_user && !can_drop) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        SCOPED_TRACE(c.name);
        make_writable(home);
        fs::remove_all(home);
        fs::remove_all(sandbox / "outside");
        fs::create_directories(home);
        const auto perch = vesk_test::make_perch(data, "msg-agent", "s-2");
        vesk_test::seed_row(perch / "spool.db", "friend", "must not be lost");
        vesk_test::write_text(perch / ".has-messages", "");
        c.setup(sandbox, perch);
        const auto before = vesk_test::snapshot(sandbox, {io});
        const auto before_outside = vesk_test::snapshot(sandbox, {io, data});

        std::optional<vesk_test::run_as> user;
        if (c.unprivileged && root_user) {
            user = vesk_test::run_as{nobody, nobody};
        }
        auto r =
            run_vesk(io, c.args, c.input, env(c.session), output_sink::file, user, c.stdin_source);
        make_writable(home);

        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.reason.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(r.err.starts_with("vesk: ")) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
        EXPECT_EQ(vesk_test::snapshot(sandbox, {io, data}), before_outside);
        if (c.result == outcome::untouched) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(vesk_test::snapshot(sandbox, {io}), before);
        } else {
            EXPECT_EQ(vesk_test::printed_messages(r.out),
                      (std::vector<vesk_test::printed_message>{{"friend", "must not be lost"}}))
                << r.out;
            EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
            EXPECT_FALSE(fs::exists(perch / ".has-messages"));
        }
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "neither the temporary directory nor /tmp lets another user in, so these "
                        "cases could not drop privileges: "
                     << skipped;
    }
}

} // namespace
