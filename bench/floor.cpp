// The floor the suites are measured against: the tool runs of the seven cases (or, with
// --contract, of the contract profile), with the same sandboxes (same files, spool seeding and
// inbox files), the same environment and the same standard input, on as many threads as the
// suite uses by default, and nothing else: no checks, no parsing, no report, no process groups,
// no timeouts. Bare posix_spawn, pipes and waitpid.
//
// bench_floor [--contract] [--threads N]    exit 0 when every run was started and reaped
#include "contract_inputs.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace contract_inputs = hook_chain::contract_inputs;

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* tool = BENCH_TOOL_PATH;

[[noreturn]] void die(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void write_file(const fs::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != std::ssize(content)) {
        die("cannot write " + file.string());
    }
    ::close(fd);
}

struct vesk_run {
    std::vector<std::string> args;
    std::string input;
    bool with_session = true;
    std::string session; // empty: the home's first agent's
};

// An agent's perch under `home`, laid out as the suite's create_perch lays it out (the name is
// joined as it is, so an unsafe one leads where it leads).
fs::path make_perch(const fs::path& home, const std::string& agent, const std::string& session) {
    const fs::path perch = home / ".zop" / "veskery" / agent;
    fs::create_directories(perch / "inbox");
    write_file(perch / "info.json", R"({"vesk_id":")" + agent +
                                        R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                                        std::to_string(::getpid()) + R"(,"session_id":")" +
                                        session + R"(","state":"listener"})");
    write_file(perch / "ready", "");
    return perch;
}

void write_inbox_file(const fs::path& perch, const std::string& sender, const std::string& body) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    write_file(perch / "inbox" / (std::to_string(now.count()) + "-99999.msg"),
               "__REPLY_TO__:" + sender + "\n" + body);
}

// One sandbox home with one agent, laid out as the suite lays it out.
struct bench_home {
    fs::path path;
    fs::path perch;
    std::string session;

    bench_home(const char* agent, const char* session_id) : session(session_id) {
        std::string pattern = (fs::temp_directory_path() / "bench_floor-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            die("cannot create a temporary directory");
        }
        path = pattern;
        fs::create_directories(path / ".claude");
        const std::string t = tool;
        write_file(path / ".claude" / "settings.json",
                   R"({"env":{"VESK":")" + t + R"(","LIVE":")" + t + R"( live"},"hooks":{}})");
        write_file(path / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
        perch = make_perch(path, agent, session_id);
    }
    ~bench_home() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    bench_home(const bench_home&) = delete;
    bench_home& operator=(const bench_home&) = delete;

    vesk_run check() const {
        return {{"hook-check"}, R"({"session_id":")" + session + R"("})", true, {}};
    }
    vesk_run idle() const {
        return {{"hook-idle"},
                R"({"session_id":")" + session + R"(","hook_event_name":"Stop"})",
                true,
                {}};
    }
};

// The contract profile's runs: hooks with an event in the payload, deliveries with any name.
std::string event_payload(const std::string& session, const std::string& event) {
    return R"({"session_id":")" + session + R"(","hook_event_name":")" + event + R"("})";
}
vesk_run check_on(const std::string& session, const std::string& event = "UserPromptSubmit") {
    return {{"hook-check"}, event_payload(session, event), true, session};
}
vesk_run deliver(const std::string& agent, const std::string& sender, const std::string& body) {
    return {{"deliver", agent, sender}, body, false, {}};
}

void seed_spool(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const char* sql =
        "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
        "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('friend', 'Hello "
        "from integration test', 0, 0);";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot seed " + file.string() + ": " + sqlite3_errmsg(db));
    }
    sqlite3_close(db);
}

std::string setting(const char* name, const std::string& value) {
    return std::string(name) + "=" + value;
}

// Starts the tool, writes `run.input`, closes it, reads both outputs to their ends, reaps it.
void launch(const bench_home& home, const vesk_run& run) {
    std::vector<std::string> env;
    const char* overridden[] = {"HOME=", "USERPROFILE=", "ZOP_HOME=", "VESK_SESSION_ID="};
    for (char** e = environ; *e != nullptr; ++e) {
        bool keep = true;
        for (const char* prefix : overridden) {
            keep = keep && std::strncmp(*e, prefix, std::strlen(prefix)) != 0;
        }
        if (keep) {
            env.emplace_back(*e);
        }
    }
    env.push_back(setting("HOME", home.path));
    env.push_back(setting("USERPROFILE", home.path));
    env.push_back(setting("ZOP_HOME", home.path / ".zop"));
    if (run.with_session) {
        env.push_back(setting("VESK_SESSION_ID", run.session.empty() ? home.session : run.session));
    }
    std::vector<char*> envp, argv{const_cast<char*>(tool)};
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    for (const auto& a : run.args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
        die("cannot create pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, tool, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        errno = spawned;
        die(std::string("cannot start ") + tool);
    }
    // The payloads are far below a pipe's capacity: one write, no waiting.
    if (::write(in[1], run.input.data(), run.input.size()) < 0 && errno != EPIPE) {
        die("cannot write the tool's input");
    }
    ::close(in[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    char buffer[65536];
    std::string captured;
    for (int open = 2; open > 0;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            die("cannot poll");
        }
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0) {
                continue;
            }
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                captured.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            ::close(p.fd);
            p.fd = -1;
            --open;
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("cannot wait for the tool");
        }
    }
}

// The suite's seven cases, in its registry order, reduced to their set-up and tool runs.
using case_fn = void (*)();
const case_fn cases[] = {
    [] { // full_hook_chain_deliver_check_idle
        bench_home home("chain-agent", "test-session-chain-007");
        launch(home,
               {{"deliver", "chain-agent", "test-sender"}, "Chain test message\n", false, {}});
        launch(home, home.check());
        launch(home, home.idle());
    },
    [] { // hook_check_clears_idle_ready
        bench_home home("idle-agent", "test-session-idle-003");
        write_file(home.perch / ".idle-ready", "");
        launch(home, home.check());
    },
    [] { // hook_check_drains_pending_message
        bench_home home("msg-agent", "test-session-msg-002");
        seed_spool(home.perch / "spool.db");
        write_file(home.perch / ".has-messages", "");
        launch(home, home.check());
    },
    [] { // hook_check_no_messages_returns_empty
        bench_home home("empty-agent", "test-session-empty-001");
        launch(home, home.check());
    },
    [] { // hook_idle_leaves_messages_for_poll
        bench_home home("idle-drain-agent", "test-session-idle-drain-005");
        const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch());
        write_file(home.perch / "inbox" / (std::to_string(now.count()) + "-99999.msg"),
                   "__REPLY_TO__:late-sender\nLate message for idle drain");
        launch(home, home.idle());
    },
    [] { // hook_idle_sets_idle_ready
        bench_home home("idle-set-agent", "test-session-idle-004");
        launch(home, home.idle());
    },
    [] { // session_cache_populated_on_lookup
        bench_home home("cache-agent", "test-session-cache-006");
        launch(home, home.check());
    },
};

// The contract profile's nine cases, in its registry order, reduced to their set-up and tool runs.
const case_fn contract_cases[] = {
    [] { // bodies_and_senders_arrive_intact
        bench_home home("intact-agent", "test-session-intact-201");
        for (const auto& [sender, body] : contract_inputs::intact_messages) {
            launch(home, deliver("intact-agent", std::string(sender), std::string(body)));
        }
        launch(home, check_on(home.session));
    },
    [] { // deliver_refuses_unsafe_agent_names
        bench_home home("safe-agent", "test-session-unsafe-801");
        const char* names[] = {"../x", "a/b", ".hidden", "..", ""};
        for (const char* name : names) {
            make_perch(home.path, name, "test-session-unsafe-802");
        }
        for (const char* name : names) {
            launch(home, deliver(name, "intruder", "must never be stored"));
        }
    },
    [] { // hook_idle_consumes_nothing
        bench_home home("idle-keeps-agent", "test-session-keep-601");
        launch(home, deliver("idle-keeps-agent", "patient-sender", "waiting through hook-idle"));
        launch(home, {{"hook-idle"}, event_payload(home.session, "Stop"), true, {}});
        launch(home, check_on(home.session));
    },
    [] { // hooks_survive_bad_payloads
        bench_home home("payload-agent", "test-session-payload-901");
        launch(home, deliver("payload-agent", "payload-sender", "waiting for any hook"));
        for (const char* word : {"hook-check", "hook-idle"}) {
            for (const std::string_view payload : contract_inputs::bad_payloads) {
                launch(home, {{word}, std::string(payload), true, {}});
            }
        }
    },
    [] { // host_can_read_check_output
        bench_home home("read-prompt-agent", "test-session-read-101");
        const char* rows[][3] = {
            {"UserPromptSubmit", "read-prompt-agent", "test-session-read-101"},
            {"SessionStart", "read-start-agent", "test-session-read-102"},
            {"PostToolUse", "read-tool-agent", "test-session-read-103"},
        };
        const char* bodies[] = {"first line\nsecond line\n\nlast line",
                                "tab\tseparated, \"quoted\" and \\backslashed\\", "plain words"};
        for (const auto& row : rows) {
            make_perch(home.path, row[1], row[2]);
            for (const char* body : bodies) {
                launch(home, deliver(row[1], "reader", body));
            }
            launch(home, check_on(row[2], row[0]));
        }
        make_perch(home.path, "read-empty-agent", "test-session-read-104");
        launch(home, check_on("test-session-read-104"));
    },
    [] { // inbox_files_are_delivered_once
        bench_home home("inbox-agent", "test-session-inbox-501");
        write_inbox_file(home.perch, "inbox-sender", "Message left in the inbox");
        write_inbox_file(home.perch, "other-inbox-sender", "Another message file");
        launch(home, check_on(home.session));
        launch(home, check_on(home.session));
    },
    [] { // messages_are_delivered_once
        bench_home home("once-agent", "test-session-once-301");
        launch(home, deliver("once-agent", "once-sender", "once, first"));
        launch(home, deliver("once-agent", "once-sender", "once, second"));
        launch(home, check_on(home.session));
        launch(home, check_on(home.session));
        launch(home, deliver("once-agent", "once-sender", "once, third"));
        launch(home, check_on(home.session));
    },
    [] { // messages_arrive_oldest_first
        bench_home home("order-agent", "test-session-order-701");
        for (const char* body : {"sent first", "sent second", "sent third", "sent fourth"}) {
            launch(home, deliver("order-agent", "order-sender", body));
        }
        launch(home, check_on(home.session));
    },
    [] { // sessions_are_isolated
        bench_home home("isolated-a-agent", "test-session-isolated-401");
        make_perch(home.path, "isolated-b-agent", "test-session-isolated-402");
        launch(home, deliver("isolated-a-agent", "isolation-sender", "for agent a only"));
        launch(home, deliver("isolated-b-agent", "isolation-sender", "for agent b only"));
        launch(home, check_on("test-session-isolated-401"));
        launch(home, check_on("test-session-isolated-402"));
    },
};

} // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::span<const case_fn> table = cases;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--contract") == 0) {
            table = contract_cases;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else {
            std::fprintf(stderr, "usage: bench_floor [--contract] [--threads N]\n");
            return 2;
        }
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < table.size();) {
            try {
                table[i]();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "bench_floor: %s\n", e.what());
                failed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::min<std::size_t>(threads, table.size()); ++i) {
        workers.emplace_back(worker);
    }
    worker();
    for (auto& w : workers) {
        w.join();
    }
    return failed ? 1 : 0;
}
