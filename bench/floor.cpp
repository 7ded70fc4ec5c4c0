// The floor the suites are measured against: the tool runs of the seven cases (or, with
// --contract, of the contract profile's eighteen), with the same sandboxes (same files, spool
// seeding, inbox files and damage), the same arguments, environment and standard input, on as
// many threads as the suite uses by default, and nothing else: no checks, no parsing, no report,
// no process groups, no timeouts. Bare posix_spawn, pipes and waitpid.
//
// The contract's floor lays its sandboxes out with the suite's own helpers (setup_home,
// create_perch, the payload and inbox texts), so both write the same bytes. Where a case asks
// for messages until the host gets nothing new, the floor runs hook-check until it prints
// nothing, which is where those loops stop against the bundled tool. The history case replays
// the same seeded histories through the same bare replay the explorer's floor uses, and the
// concurrent case runs the same writers and check loops on as many threads.
//
//   bench_floor [--threads N]                        the seven cases
//   bench_floor --contract [--seed S] [--threads N]  the contract profile, in the order
//                                                    `hook_chain_contract --seed S` runs it
//   bench_floor --contract --seed S --list           that order, one case a line
//   bench_floor --contract ... CASE...               only the cases named (whole names), to time
//                                                    one case against the profile's --exact CASE
//
// Exits 0 when every run was started and reaped.
#include "contract_inputs.hpp"
#include "support/files.hpp"
#include "support/history.hpp"
#include "support/history_replay.hpp"
#include "support/inbox.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <random>
#include <span>
#include <spawn.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hc = hook_chain;
namespace contract_inputs = hook_chain::contract_inputs;
using namespace std::string_view_literals;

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

// Starts `command` with its environment, writes `input` and closes it, reads both outputs to
// their ends and reaps it; returns what it printed on standard output.
std::string run_bare(const hc::child_command& command, std::string_view input) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool set = std::any_of(command.env.begin(), command.env.end(),
                                     [&](const auto& v) { return v.first == name; });
        const bool unset =
            std::find(command.unset.begin(), command.unset.end(), name) != command.unset.end();
        if (!set && !unset) {
            env.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : command.env) {
        env.push_back(name + "=" + value);
    }
    std::string program = command.program.string();
    std::vector<std::string> args = command.args;
    std::vector<char*> envp, argv{program.data()};
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    for (auto& a : args) {
        argv.push_back(a.data());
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
    // The floor ignores SIGPIPE (a tool may exit before reading its input); the tool must not.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipe_signal);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        errno = spawned;
        die("cannot start " + program);
    }
    // Input and outputs together: a large body does not fit a pipe.
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    std::size_t written = 0;
    if (input.empty()) {
        ::close(in[1]);
        fds[2].fd = -1;
    }
    char buffer[65536];
    std::string captured[2];
    for (int open = 2; open > 0;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            die("cannot poll");
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = ::write(fds[2].fd, input.data() + written, input.size() - written);
            written += n > 0 ? static_cast<std::size_t>(n) : 0;
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
        for (int i = 0; i < 2; ++i) {
            pollfd& p = fds[i];
            if (p.fd < 0 || p.revents == 0) {
                continue;
            }
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n > 0) {
                captured[i].append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            ::close(p.fd);
            p.fd = -1;
            --open;
        }
    }
    if (fds[2].fd >= 0) {
        ::close(fds[2].fd);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            die("cannot wait for the tool");
        }
    }
    return std::move(captured[0]);
}

// One run of the seven cases: the tool's arguments, its standard input, and whether the hook's
// session is in its environment (deliver runs without one).
struct vesk_run {
    std::vector<std::string> args;
    std::string input;
    bool with_session = true;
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
        return {{"hook-check"}, R"({"session_id":")" + session + R"("})", true};
    }
    vesk_run idle() const {
        return {
            {"hook-idle"}, R"({"session_id":")" + session + R"(","hook_event_name":"Stop"})", true};
    }
};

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

// Starts the tool in `home` as the seven cases do.
void launch(const bench_home& home, const vesk_run& run) {
    hc::child_command command;
    command.program = tool;
    command.args = run.args;
    command.set_env("HOME", home.path.string())
        .set_env("USERPROFILE", home.path.string())
        .set_env("ZOP_HOME", (home.path / ".zop").string());
    if (run.with_session) {
        command.set_env("VESK_SESSION_ID", home.session);
    } else {
        command.unset_env("VESK_SESSION_ID");
    }
    run_bare(command, run.input);
}

// The suite's seven cases, in its registry order, reduced to their set-up and tool runs.
using case_fn = void (*)();
const case_fn cases[] = {
    [] { // full_hook_chain_deliver_check_idle
        bench_home home("chain-agent", "test-session-chain-007");
        launch(home, {{"deliver", "chain-agent", "test-sender"}, "Chain test message\n", false});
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

// The contract profile's runs, started as its cases start them: through the suite's command
// for the tool (HOME, USERPROFILE and ZOP_HOME in the sandbox), with the session in
// VESK_SESSION_ID for a hook and none for deliver.
constexpr std::string_view prompt_event = "UserPromptSubmit";

std::string hook(const fs::path& home, std::string_view session, std::string_view word,
                 std::string_view payload) {
    hc::child_command command = hc::tool_command(home);
    command.arg(std::string(word)).set_env("VESK_SESSION_ID", std::string(session));
    return run_bare(command, payload);
}

std::string check_on(const fs::path& home, std::string_view session,
                     std::string_view event = prompt_event) {
    return hook(home, session, "hook-check", hc::hook_payload(session, event));
}

void idle_on(const fs::path& home, std::string_view session) {
    hook(home, session, "hook-idle", hc::hook_payload(session, "Stop"));
}

void deliver(const fs::path& home, std::string_view agent, std::string_view sender,
             std::string_view body) {
    hc::child_command command = hc::tool_command(home);
    command.unset_env("VESK_SESSION_ID")
        .arg("deliver")
        .arg(std::string(agent))
        .arg(std::string(sender));
    run_bare(command, body);
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The checks of a case that asks until nothing new comes: against the bundled tool, until one
// prints nothing (at most `at_most` + 1, as the case).
void check_until_blank(const fs::path& home, std::string_view session, std::size_t at_most,
                       std::string_view event = prompt_event) {
    for (std::size_t checks = 0; checks <= at_most && !blank(check_on(home, session, event));
         ++checks) {
    }
}

// A message file as a writer drops it: a temporary name, renamed, then the waiting marker.
void put_inbox_file(const fs::path& perch, std::string_view name, std::string_view sender,
                    std::string_view body) {
    const fs::path file = perch / "inbox" / std::string(name);
    const fs::path part = file.string() + ".part";
    hc::write_file(part, hc::inbox_file_text(sender, body));
    fs::rename(part, file);
    hc::write_file(perch / ".has-messages", "");
}

// The run's seed, which picks the histories (and, when given, the order of the cases).
std::uint64_t run_seed = 0;

struct named_case {
    const char* name;
    case_fn run;
};

// The contract profile's eighteen cases, in its registry order, reduced to their set-up and
// tool runs.
const named_case contract_cases[] = {
    {"agents_are_found_despite_damage",
     [] {
         for (const auto& damage : contract_inputs::registry_damages) {
             hc::SandboxHome home = hc::setup_home();
             for (int i = 0; i < 8; ++i) {
                 const std::string n = std::to_string(i);
                 const fs::path perch = hc::create_perch(home.path(), "neighbour-0" + n + "-agent",
                                                         "test-session-neighbour-130" + n);
                 put_inbox_file(perch, "1700000000000000000-13.msg", "sender",
                                "for neighbour " + std::to_string(i));
                 if (i == 4) {
                     const fs::path found = hc::create_perch(home.path(), "found-agent",
                                                             contract_inputs::found_session);
                     put_inbox_file(found, "1700000000000000000-13.msg", "sender",
                                    "for the found agent");
                 }
             }
             damage.lay(home.path() / ".zop" / "veskery");
             check_until_blank(home.path(), contract_inputs::found_session, 4);
         }
         hc::SandboxHome home = hc::setup_home();
         constexpr std::string_view moved = "test-session-moved-1302";
         constexpr std::string_view left_behind = "test-session-left-1303";
         const fs::path a = hc::create_perch(home.path(), "mover-a-agent", moved);
         const fs::path b =
             hc::create_perch(home.path(), "mover-b-agent", "test-session-before-1304");
         put_inbox_file(a, "1700000000000000000-13.msg", "sender", "for a, before the move");
         check_until_blank(home.path(), moved, 4);
         const auto pid = static_cast<unsigned>(::getpid());
         hc::write_file(a / "info.json", hc::agent_info_text("mover-a-agent", left_behind, pid));
         hc::write_file(b / "info.json", hc::agent_info_text("mover-b-agent", moved, pid));
         put_inbox_file(a, "1700000000000000001-13.msg", "sender", "for a, after the move");
         put_inbox_file(b, "1700000000000000001-13.msg", "sender", "for b, after the move");
         check_until_blank(home.path(), moved, 4);
         check_until_blank(home.path(), left_behind, 4);
     }},
    {"backlogs_arrive_once_over_checks",
     [] {
         constexpr std::string_view session = "test-session-backlog-1201";
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch = hc::create_perch(home.path(), "backlog-agent", session);
         const std::string filler(48 * 1024, 'x');
         for (int i = 0; i < 6; ++i) {
             deliver(home.path(), "backlog-agent", "backlog-sender",
                     "spool " + std::to_string(i) + " " + filler);
         }
         for (int i = 0; i < 26; ++i) {
             put_inbox_file(perch, std::to_string(1700000000000000000LL + i) + "-12.msg",
                            "backlog-sender", "inbox " + std::to_string(i) + " " + filler);
         }
         // The pages, then the check that finds nothing left.
         check_until_blank(home.path(), session, 32);
     }},
    {"bodies_and_senders_arrive_intact",
     [] {
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "intact-agent", "test-session-intact-201");
         std::size_t sent = 0;
         for (const auto& [sender, body] : contract_inputs::intact_messages) {
             deliver(home.path(), "intact-agent", sender, body);
             ++sent;
         }
         for (const std::size_t size : contract_inputs::large_body_sizes) {
             deliver(home.path(), "intact-agent", "large-" + std::to_string(size),
                     contract_inputs::large_body(size));
             ++sent;
         }
         check_until_blank(home.path(), "test-session-intact-201", sent);
     }},
    {"commands_leave_nothing_running",
     [] {
         constexpr std::string_view session = "test-session-finish-1101";
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "finish-agent", session);
         deliver(home.path(), "finish-agent", "finish-sender", "one message");
         check_on(home.path(), session);
         check_on(home.path(), session);
         idle_on(home.path(), session);
     }},
    {"concurrent_use_loses_and_repeats_nothing",
     [] {
         constexpr std::size_t writers = 3, per_writer = 12, checkers = 2, max_checks = 400;
         const std::string agent = "busy-agent", session = "test-session-concurrent-951";
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), agent, session);
         const auto check = [&] {
             return hook(home.path(), session, "hook-check", hc::check_payload(session));
         };
         std::atomic<std::size_t> writing{writers};
         std::vector<std::thread> threads;
         for (std::size_t k = 0; k < writers; ++k) {
             threads.emplace_back([&, k] {
                 for (std::size_t i = 0; i < per_writer; ++i) {
                     deliver(home.path(), agent, "writer-" + std::to_string(k),
                             "message " + std::to_string(i) + " of writer " + std::to_string(k));
                 }
                 --writing;
             });
         }
         for (std::size_t c = 0; c < checkers; ++c) {
             threads.emplace_back([&] {
                 for (std::size_t n = 0; n < max_checks && writing.load() > 0; ++n) {
                     check();
                 }
             });
         }
         for (auto& t : threads) {
             t.join();
         }
         for (std::size_t n = 0; n < max_checks && !blank(check()); ++n) {
         }
     }},
    {"deliver_refuses_agents_without_a_perch",
     [] {
         {
             hc::SandboxHome bare = hc::setup_home();
             deliver(bare.path(), "nobody-agent", "sender", "to no one");
         }
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "known-agent", "test-session-noperch-811");
         const fs::path agents = home.path() / ".zop" / "veskery";
         fs::create_directories(agents / "bare-agent" / "inbox");
         hc::write_file(agents / "file-agent", "a stray file, not a perch\n");
         for (const char* name : {"ghost-agent", "bare-agent", "file-agent"}) {
             deliver(home.path(), name, "sender", "to no registered agent");
         }
     }},
    {"deliver_refuses_unsafe_agent_names",
     [] {
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "safe-agent", "test-session-unsafe-801");
         const std::string_view names[] = {"../x", "a/b", ".hidden", "..", ""};
         for (const auto name : names) {
             hc::create_perch(home.path(), name, "test-session-unsafe-802");
         }
         for (const auto name : names) {
             deliver(home.path(), name, "intruder", "must never be stored");
         }
     }},
    {"has_messages_marks_waiting_messages",
     [] {
         constexpr std::string_view session = "test-session-marker-1401";
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "marker-agent", session);
         for (const std::string_view round : {"first delivery", "delivery after a drain"}) {
             deliver(home.path(), "marker-agent", "marker-sender", round);
             idle_on(home.path(), session);
             check_until_blank(home.path(), session, 4);
         }
     }},
    {"histories_match_the_model",
     [] {
         const hc::history::bare_launcher launch = [](const hc::child_command& command,
                                                      std::string_view input) {
             run_bare(command, input);
         };
         for (unsigned index = 0; index < hc::history::default_histories; ++index) {
             hc::history::replay_bare(
                 hc::history::generate(hc::history::history_seed(run_seed, index),
                                       hc::history::default_length),
                 launch);
         }
     }},
    {"hook_idle_consumes_nothing",
     [] {
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch =
             hc::create_perch(home.path(), "idle-keeps-agent", "test-session-keep-601");
         deliver(home.path(), "idle-keeps-agent", "patient-sender", "waiting through hook-idle");
         put_inbox_file(perch, "1700000000000000000-6.msg", "inbox-sender",
                        "an inbox file waits too");
         idle_on(home.path(), "test-session-keep-601");
         check_until_blank(home.path(), "test-session-keep-601", 4);
     }},
    {"hooks_survive_bad_payloads",
     [] {
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "payload-agent", "test-session-payload-901");
         deliver(home.path(), "payload-agent", "payload-sender", "waiting for any hook");
         for (const std::string_view word : {"hook-check", "hook-idle"}) {
             for (const auto payload : contract_inputs::bad_payloads) {
                 hook(home.path(), "test-session-payload-901", word, payload);
             }
         }
     }},
    {"host_can_read_check_output",
     [] {
         hc::SandboxHome home = hc::setup_home();
         const struct {
             std::string_view event, agent, session;
         } rows[] = {
             {"UserPromptSubmit", "read-prompt-agent", "test-session-read-101"},
             {"SessionStart", "read-start-agent", "test-session-read-102"},
             {"PostToolUse", "read-tool-agent", "test-session-read-103"},
             {"", "read-no-event-agent", "test-session-read-105"},
         };
         const char* bodies[] = {"first line\nsecond line\n\nlast line",
                                 "tab\tseparated, \"quoted\" and \\backslashed\\", "plain words"};
         for (const auto& row : rows) {
             const fs::path perch = hc::create_perch(home.path(), row.agent, row.session);
             for (const char* body : bodies) {
                 deliver(home.path(), row.agent, "reader", body);
             }
             put_inbox_file(perch, "1700000000000000000-1.msg", "inbox-reader", "from the inbox");
             // The bundled tool hands all four over in one check, after which the case stops.
             hook(home.path(), row.session, "hook-check",
                  row.event.empty() ? hc::check_payload(row.session)
                                    : hc::hook_payload(row.session, row.event));
         }
         hc::create_perch(home.path(), "read-empty-agent", "test-session-read-104");
         check_on(home.path(), "test-session-read-104");
     }},
    {"inbox_files_are_delivered_once",
     [] {
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch =
             hc::create_perch(home.path(), "inbox-agent", "test-session-inbox-501");
         put_inbox_file(perch, "1700000000000000001-7.msg", "inbox-sender",
                        "Message left in the inbox");
         put_inbox_file(perch, "1700000000000000002-7.msg", "other-inbox-sender",
                        "Another message file");
         check_until_blank(home.path(), "test-session-inbox-501", 4);
     }},
    {"messages_are_delivered_once",
     [] {
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "once-agent", "test-session-once-301");
         deliver(home.path(), "once-agent", "once-sender", "once, first");
         deliver(home.path(), "once-agent", "once-sender", "once, second");
         check_until_blank(home.path(), "test-session-once-301", 4);
         check_on(home.path(), "test-session-once-301");
         deliver(home.path(), "once-agent", "once-sender", "once, third");
         check_until_blank(home.path(), "test-session-once-301", 4);
     }},
    {"messages_arrive_oldest_first",
     [] {
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch =
             hc::create_perch(home.path(), "order-agent", "test-session-order-701");
         for (const char* body : {"sent first", "sent second", "sent third", "sent fourth"}) {
             deliver(home.path(), "order-agent", "order-sender", body);
         }
         for (const auto& f : contract_inputs::inbox_newest_first) {
             put_inbox_file(perch, f.name, "order-sender", f.body);
         }
         check_until_blank(home.path(), "test-session-order-701", 8);
     }},
    {"only_msg_files_are_messages",
     [] {
         constexpr std::string_view session = "test-session-names-1501";
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch = hc::create_perch(home.path(), "names-agent", session);
         for (const std::string_view name :
              {"1700000000000000001-15.msg.tmp", "1700000000000000002-15.MSG", ".msg",
               "1700000000000000003-15.msg~", "1700000000000000004-15.msgx",
               "1700000000000000005-15.Msg"}) {
             hc::write_file(
                 perch / "inbox" / std::string(name),
                 hc::inbox_file_text("names-sender", "not a message: " + std::string(name)));
         }
         put_inbox_file(perch, "1700000000000000000-15.msg", "names-sender", "the one message");
         check_until_blank(home.path(), session, 4);
     }},
    {"other_events_hand_over_nothing",
     [] {
         constexpr std::string_view session = "test-session-events-1001";
         hc::SandboxHome home = hc::setup_home();
         const fs::path perch = hc::create_perch(home.path(), "events-agent", session);
         deliver(home.path(), "events-agent", "events-sender", "waiting in the spool");
         put_inbox_file(perch, "1700000000000000000-10.msg", "events-sender",
                        "waiting in the inbox");
         for (const std::string_view event : contract_inputs::silent_events) {
             nlohmann::ordered_json payload;
             payload["session_id"] = session;
             payload["hook_event_name"] = nlohmann::ordered_json::parse(event);
             hc::write_file(perch / ".idle-ready", "");
             hook(home.path(), session, "hook-check", payload.dump());
         }
         check_until_blank(home.path(), session, 4);
     }},
    {"sessions_are_isolated",
     [] {
         hc::SandboxHome home = hc::setup_home();
         hc::create_perch(home.path(), "isolated-a-agent", "test-session-isolated-401");
         hc::create_perch(home.path(), "isolated-b-agent", "test-session-isolated-402");
         deliver(home.path(), "isolated-a-agent", "isolation-sender", "for agent a only");
         deliver(home.path(), "isolated-b-agent", "isolation-sender", "for agent b only");
         check_until_blank(home.path(), "test-session-isolated-401", 4);
         check_until_blank(home.path(), "test-session-isolated-402", 4);
     }},
};

} // namespace

int main(int argc, char** argv) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool contract = false, list = false, seeded = false;
    std::vector<std::string> only; // whole case names; none: every case
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--contract") == 0) {
            contract = true;
        } else if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            run_seed = std::strtoull(argv[++i], nullptr, 10);
            seeded = true;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (contract && argv[i][0] != '-') {
            only.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr, "usage: bench_floor [--contract [--seed S] [--list] [CASE...]] "
                                 "[--threads N]\n");
            return 2;
        }
    }
    std::vector<named_case> table;
    if (contract) {
        table.assign(std::begin(contract_cases), std::end(contract_cases));
    } else {
        for (const case_fn c : cases) {
            table.push_back({"", c});
        }
    }
    // A seeded contract run shuffles its cases with the seed; the same shuffle of as many
    // cases gives the same order.
    if (contract && seeded) {
        std::shuffle(table.begin(), table.end(), std::mt19937_64(run_seed));
    }
    if (!only.empty()) {
        std::erase_if(table, [&](const named_case& c) {
            return std::find(only.begin(), only.end(), c.name) == only.end();
        });
    }
    if (list) {
        for (const auto& c : table) {
            std::printf("%s\n", c.name);
        }
        return 0;
    }
    // A tool may exit before reading its input: that is its business, not a reason to stop.
    std::signal(SIGPIPE, SIG_IGN);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < table.size();) {
            try {
                table[i].run();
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
