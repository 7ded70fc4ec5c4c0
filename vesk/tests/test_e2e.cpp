// Runs the built vesk as a child process against a data home in a temporary directory, the way
// the host and other agents do, and checks its output, exit status and the files it leaves.
#include "test_support.hpp"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct run_result {
    int status = -1; // exit status, -1 when killed by a signal
    std::string out;
    std::string err;
};

enum class output_sink { file, closed_pipe };

// Starts vesk with stdin read from a file and stdout/stderr written to files in `io`: no pipes
// to drain, so the helper cannot deadlock however much the child writes. The variables the
// tool reads are removed from the inherited environment and set only from `env`.
run_result run_vesk(const fs::path& io, const std::vector<std::string>& args,
                    const std::string& input,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    output_sink sink = output_sink::file) {
    vesk_test::write_text(io / "stdin", input);
    const auto in_path = (io / "stdin").string();
    const auto out_path = (io / "stdout").string();
    const auto err_path = (io / "stderr").string();

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool ours = entry.starts_with("HOME=") || entry.starts_with("USERPROFILE=") ||
                    entry.starts_with("ZOP_HOME=") || entry.starts_with("VESK_SESSION_ID=");
        if (!ours) {
            env_strings.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{VESK_EXE};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    int pipe_fds[2] = {-1, -1};
    if (sink == output_sink::closed_pipe) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        ::close(pipe_fds[0]); // nobody will ever read: every write fails with EPIPE
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, VESK_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    if (rc != 0) {
        throw std::runtime_error(std::string("cannot start " VESK_EXE ": ") + std::strerror(rc));
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    run_result result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (sink == output_sink::file) {
        result.out = vesk_test::read_text(out_path);
    }
    result.err = vesk_test::read_text(err_path);
    return result;
}

std::string context_of(const std::string& line) {
    return nlohmann::json::parse(line).at("hookSpecificOutput").at("additionalContext");
}

// Every path below `root` with its content ("<dir>" for directories), to prove that a refused
// request changed nothing. The session cache is left out: a lookup may legitimately write it.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path() == skip) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename() == ".session-cache") {
            continue;
        }
        auto rel = fs::relative(it->path(), root).string();
        files[rel] = it->is_directory() ? "<dir>" : vesk_test::read_text(it->path());
    }
    return files;
}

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

    std::vector<std::pair<std::string, std::string>> env(std::optional<std::string> session) const {
        std::vector<std::pair<std::string, std::string>> vars = {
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

struct bad_input {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> session;
    std::function<void(const fs::path& sandbox, const fs::path& perch)> setup;
    int status;
    std::string reason;
};

// Every refused request: the exit status, the reason on stderr, and not a byte changed in the
// sandbox (the seeded row stays pending, nothing appears inside or outside the data home).
TEST_F(vesk_e2e, bad_input_is_refused_with_a_reason_and_loses_nothing) {
    const std::string big(1024 * 1024 + 2, 'x');
    auto no_setup = [](const fs::path&, const fs::path&) {};
    auto corrupt_spool = [](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "spool.db", std::string(4096, 'G'));
    };
    auto remove_data_home = [](const fs::path& sandbox, const fs::path&) {
        fs::remove_all(sandbox / "home" / ".zop");
    };
    const std::string payload = R"({"session_id":"s-2"})";
    const bad_input cases[] = {
        {"check, unknown session",
         {"hook-check"},
         R"({"session_id":"nobody"})",
         "nobody",
         no_setup,
         0,
         "no agent has session nobody"},
        {"check, no session", {"hook-check"}, "{}", std::nullopt, no_setup, 0, "no session id"},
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
        {"deliver, missing sender",
         {"deliver", "msg-agent"},
         "hi",
         {},
         no_setup,
         2,
         "sender is required"},
        {"unknown command", {"bogus"}, "", {}, no_setup, 2, "unknown command 'bogus'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        const auto perch = vesk_test::make_perch(data, "msg-agent", "s-2");
        vesk_test::seed_row(perch / "spool.db", "friend", "must not be lost");
        vesk_test::write_text(perch / ".has-messages", "");
        c.setup(root.path(), perch);
        const auto before = snapshot(root.path(), io);

        auto r = run_vesk(io, c.args, c.input, env(c.session));

        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with("vesk: ")) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(snapshot(root.path(), io), before);
    }
}

} // namespace
