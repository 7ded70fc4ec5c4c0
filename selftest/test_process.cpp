#include "suite_run.hpp"
#include "support/process.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace hook_chain;
using hook_chain::selftest::zombie_children;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

child_command child(std::initializer_list<std::string> args) {
    child_command command{CHILD_PATH, args, {}};
    return command;
}

// A process is gone once it no longer exists or only waits to be reaped.
bool gone(pid_t pid) {
    const char state = process_status_of(pid).state;
    return state == 0 || state == 'Z';
}

// Waits a bounded time for `pid` to go; no timing is asserted, only the end state.
bool becomes_gone(pid_t pid) {
    for (int i = 0; i < 500 && !gone(pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return gone(pid);
}

// A private directory for the pid files the helper writes, removed with the test.
class scratch_dir {
public:
    scratch_dir() {
        std::string pattern = (fs::temp_directory_path() / "hook_chain_process-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        }
        path_ = pattern;
    }
    ~scratch_dir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// The pid the helper recorded in `file`, waiting a bounded time for it; 0 when it never came.
pid_t recorded_pid(const std::string& file) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid) {
            return pid;
        }
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

} // namespace

TEST(process, feeds_input_and_collects_output_and_exit_code) {
    const completion done = run_process(child({"echo"}), "hello\nworld");
    EXPECT_EQ(done.out, "hello\nworld");
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.signal, 0);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(run_process(child({"exit", "7"}), "").exit_code, 7);
}

TEST(process, megabytes_both_ways_do_not_deadlock) {
    const std::string big(8 << 20, 'i');
    const completion echoed = run_process(child({"echo"}), big, 60s);
    EXPECT_FALSE(echoed.timed_out);
    EXPECT_EQ(echoed.out.size(), big.size());

    // Floods both outputs and never reads a byte of its large input.
    const completion flooded = run_process(child({"flood", "4194304"}), big, 60s);
    EXPECT_FALSE(flooded.timed_out);
    EXPECT_EQ(flooded.exit_code, 0);
    EXPECT_EQ(flooded.out.size(), 4194304u);
    EXPECT_EQ(flooded.err.size(), 4194304u);
}

TEST(process, child_that_exits_without_reading_is_no_error) {
    const completion done = run_process(child({"exit", "0"}), std::string(1 << 20, 'x'));
    EXPECT_EQ(done.exit_code, 0);
}

TEST(process, child_sees_only_its_three_streams_even_while_others_run) {
    // Another run is in progress on another thread with its pipes open.
    auto sleeper = std::async(std::launch::async, [] {
        return run_process(child({"sleep", "1"}), "x");
    });
    std::this_thread::sleep_for(100ms);
    const completion done = run_process(child({"fds"}), "");
    EXPECT_EQ(done.out, "0\n1\n2\n");
    EXPECT_EQ(sleeper.get().exit_code, 0);
}

TEST(process, run_ends_when_the_child_exits_and_its_group_is_killed) {
    const fs::path pid_file =
        fs::temp_directory_path() / ("hook_chain_grandchild." + std::to_string(::getpid()));
    // The grandchild would hold the pipes for a minute; the limit is only a safety net.
    const completion done = run_process(child({"grandchild", pid_file.string()}), "", 30s);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.out, "parent done\n");
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    fs::remove(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(process, signal_death_has_no_exit_code) {
    const completion done = run_process(child({"signal", std::to_string(SIGTERM)}), "");
    EXPECT_EQ(done.exit_code, -1);
    EXPECT_EQ(done.signal, SIGTERM);
}

TEST(process, timeout_kills_the_whole_group) {
    const scratch_dir scratch;
    const std::string pid_file = scratch.file("grandchild");
    // The child hangs with a grandchild in its group; both must go at the limit. The limit
    // leaves the child two seconds to fork and record the grandchild first, a margin load
    // cannot eat (it takes milliseconds).
    const completion done = run_process(child({"tree", pid_file}), "", 2s);
    EXPECT_TRUE(done.timed_out);
    EXPECT_EQ(done.exit_code, -1);
    EXPECT_EQ(done.signal, SIGKILL);
    const pid_t grandchild = recorded_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(process, timeout_kills_a_child_that_left_its_group) {
    const scratch_dir scratch;
    const std::string pid_file = scratch.file("escaped");
    auto run = std::async(std::launch::async, [&] {
        return run_process(child({"escape", pid_file}), "", 200ms);
    });
    // A signal to the group misses this child, and the run would wait for it for good.
    if (run.wait_for(60s) != std::future_status::ready) {
        ::kill(recorded_pid(pid_file), SIGKILL);
        FAIL() << "the child that left its group outlived the time limit";
    }
    const completion done = run.get();
    EXPECT_TRUE(done.timed_out);
    EXPECT_EQ(done.signal, SIGKILL);
}

TEST(process, each_stream_keeps_at_most_the_limit_and_passing_it_kills_the_child) {
    const struct {
        std::vector<std::string> args;
        std::size_t limit;
        std::string_view over;
        std::size_t out, err;
    } cases[] = {
        // Never stops writing: only the limit ends it.
        {{"yes", "1"}, 1 << 20, "stdout", 1 << 20, 0},
        {{"yes", "2"}, 1 << 20, "stderr", 0, 1 << 20},
        // Exactly the limit is fine; one byte more is not, even from a child that then exits.
        // Both streams pass it here; which the run sees first is a race ("either").
        {{"flood", "1048576"}, 1 << 20, "", 1 << 20, 1 << 20},
        {{"flood", "1048577"}, 1 << 20, "either", 1 << 20, 1 << 20},
    };
    for (const auto& c : cases) {
        const completion done = run_process(child({c.args[0], c.args[1]}), "", 60s, c.limit);
        const std::string name = c.args[0] + " " + c.args[1];
        EXPECT_FALSE(done.timed_out) << name;
        if (c.over == "either") {
            EXPECT_TRUE(done.over_limit == "stdout" || done.over_limit == "stderr") << name;
        } else {
            EXPECT_EQ(done.over_limit, c.over) << name;
        }
        EXPECT_EQ(done.out.size(), c.out) << name;
        EXPECT_EQ(done.err.size(), c.err) << name;
        if (c.args[0] == "yes") {
            EXPECT_EQ(done.signal, SIGKILL) << name;
        }
    }
}

TEST(process, environment_is_inherited_with_overrides_and_removals_applied) {
    ::setenv("HOOK_CHAIN_INHERITED", "kept", 1);
    ::setenv("HOOK_CHAIN_REPLACED", "old", 1);
    ::setenv("HOOK_CHAIN_REMOVED", "old", 1);
    ::setenv("HOOK_CHAIN_REMOVED_THEN_SET", "old", 1);
    child_command command =
        child({"env", "HOOK_CHAIN_INHERITED", "HOOK_CHAIN_REPLACED", "HOOK_CHAIN_NEW",
               "HOOK_CHAIN_REMOVED", "HOOK_CHAIN_SET_THEN_REMOVED", "HOOK_CHAIN_REMOVED_THEN_SET"});
    command.set_env("HOOK_CHAIN_REPLACED", "new")
        .set_env("HOOK_CHAIN_NEW", "a")
        .set_env("HOOK_CHAIN_NEW", "b")
        .unset_env("HOOK_CHAIN_REMOVED")
        .set_env("HOOK_CHAIN_SET_THEN_REMOVED", "x")
        .unset_env("HOOK_CHAIN_SET_THEN_REMOVED")
        .unset_env("HOOK_CHAIN_REMOVED_THEN_SET")
        .set_env("HOOK_CHAIN_REMOVED_THEN_SET", "new");
    EXPECT_EQ(run_process(command, "").out,
              "HOOK_CHAIN_INHERITED=kept\nHOOK_CHAIN_REPLACED=new\nHOOK_CHAIN_NEW=b\n"
              "HOOK_CHAIN_REMOVED_THEN_SET=new\n");
}

TEST(process, each_child_carries_a_marker_of_its_own_run) {
    // A marker inherited from an enclosing run is replaced, never passed on.
    ::setenv("HOOK_CHAIN_RUN", "1-1", 1);
    const std::string first = run_process(child({"env", "HOOK_CHAIN_RUN"}), "").out;
    const std::string second = run_process(child({"env", "HOOK_CHAIN_RUN"}), "").out;
    const std::string prefix = "HOOK_CHAIN_RUN=" + std::to_string(::getpid()) + "-";
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_TRUE(second.starts_with(prefix)) << second;
    EXPECT_NE(first, second);
}

TEST(process, child_starts_with_default_signal_handling) {
    // The suite ignores SIGPIPE and blocks SIGINT and SIGTERM; none of that may reach the tool.
    // A shell cannot undo a signal ignored at its start, so it dies only if the default holds.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* signal : {"PIPE", "TERM", "INT"}) {
        const completion done = run_process(
            child_command{"/bin/sh", {"-c", std::string("kill -") + signal + " $$; exit 3"}, {}},
            "");
        EXPECT_EQ(done.exit_code, -1) << signal;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(process, start_failures_name_the_program_and_stage) {
    const std::pair<std::string, int> cases[] = {
        {"/nonexistent/hook_chain/tool", ENOENT},
        {fs::temp_directory_path().string(), EACCES}, // a directory is not a program
    };
    for (const auto& [program, error] : cases) {
        try {
            run_process(child_command{program, {}, {}}, "");
            ADD_FAILURE() << program << " should not start";
        } catch (const process_error& e) {
            EXPECT_EQ(e.stage(), process_stage::spawn);
            EXPECT_EQ(e.code().value(), error);
            EXPECT_NE(std::string(e.what()).find("cannot start " + program), std::string::npos);
        }
    }
}

TEST(process_status, fields_are_read_after_the_last_parenthesis) {
    const struct {
        std::string_view stat;
        char state;
        pid_t parent;
    } cases[] = {
        {"42 (sleep) S 7 42 42 0 -1", 'S', 7},
        // A command name may hold ") Z " and parentheses of its own.
        {"42 (a) Z 9 (b) R 3 42 42 0", 'R', 3},
        {"42 ()) T 1 42", 'T', 1},
        {"42 (x) Z 1234", 'Z', 1234},
        // Not a stat line: no state.
        {"", 0, 0},
        {"42 (cut", 0, 0},
        {"42 (x)", 0, 0},
    };
    for (const auto& c : cases) {
        const process_status status = parse_process_status(c.stat);
        EXPECT_EQ(status.state, c.state) << c.stat;
        EXPECT_EQ(status.parent, c.parent) << c.stat;
    }
    EXPECT_EQ(process_status_of(::getpid()).state, 'R');
}

// The tests below make this process the reaper of its children's orphans, as the suite is.

TEST(containment, what_a_run_left_behind_is_killed_and_reaped_when_it_ends) {
    ASSERT_TRUE(contain_descendants());
    const scratch_dir scratch;
    const std::size_t zombies = zombie_children();
    // A grandchild left in the child's group, and one in a session of its own that a signal
    // to the group cannot reach.
    for (const char* mode : {"grandchild", "detach"}) {
        const std::string pid_file = scratch.file(mode);
        const completion done = run_process(child({mode, pid_file}), "", 60s);
        EXPECT_EQ(done.exit_code, 0) << mode;
        const pid_t left = recorded_pid(pid_file);
        ASSERT_GT(left, 0) << mode;
        EXPECT_TRUE(gone(left)) << mode << ": still running after its run";
        EXPECT_EQ(zombie_children(), zombies) << mode << ": not reaped";
    }
}

TEST(containment, concurrent_runs_end_only_their_own_leftovers) {
    ASSERT_TRUE(contain_descendants());
    const scratch_dir scratch;
    const std::string first_pid = scratch.file("first"), go = scratch.file("go");
    // The first run leaves a process and goes on until the test lets it end.
    auto first = std::async(std::launch::async, [&] {
        return run_process(child({"detach", first_pid, go}), "", 120s);
    });
    const pid_t left_by_first = recorded_pid(first_pid);
    ASSERT_GT(left_by_first, 0);

    const std::string second_pid = scratch.file("second");
    EXPECT_EQ(run_process(child({"detach", second_pid}), "", 60s).exit_code, 0);
    const pid_t left_by_second = recorded_pid(second_pid);
    EXPECT_TRUE(gone(left_by_second));
    EXPECT_FALSE(gone(left_by_first)) << "the second run killed what the first one left";

    std::ofstream(go).put('\n');
    const completion done = first.get();
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_TRUE(gone(left_by_first));
}

TEST(containment, ending_descendants_leaves_none_of_any_run) {
    ASSERT_TRUE(contain_descendants());
    const scratch_dir scratch;
    const std::string pid_file = scratch.file("unmarked");
    // Left by a run that is still going: ending every run's leftovers takes it too.
    auto running = std::async(std::launch::async, [&] {
        return run_process(child({"detach", pid_file, scratch.file("go")}), "", 120s);
    });
    const pid_t left = recorded_pid(pid_file);
    ASSERT_GT(left, 0);
    EXPECT_FALSE(gone(left));
    end_descendants();
    EXPECT_TRUE(becomes_gone(left));
    // With every run over, the one still going may have lost its tool too.
    std::ofstream(scratch.file("go")).put('\n');
    running.get();
}

TEST(containment, a_fork_storm_is_over_when_its_run_returns) {
    ASSERT_TRUE(contain_descendants());
    const std::string tag = "HOOK_CHAIN_STORM_TAG=" + std::to_string(::getpid());
    // Forty processes in sessions of their own, each replaced at once when it dies, as under
    // a process limit: killing them one by one never ends it.
    constexpr std::size_t cap = 40;
    child_command storm = child({"storm", std::to_string(cap)});
    storm.set_env("HOOK_CHAIN_STORM_TAG", std::to_string(::getpid()));
    const std::size_t zombies = zombie_children();
    const completion done = run_process(storm, "", 60s);
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(hook_chain::selftest::processes_tagged(tag), std::vector<pid_t>{});
    EXPECT_EQ(zombie_children(), zombies);
    EXPECT_FALSE(done.left_behind.empty());
    for (const std::string& command : done.left_behind) {
        EXPECT_EQ(command, "hook_chain_child storm " + std::to_string(cap));
    }
}

namespace {

// The pids the helper's daemons recorded in the folder `pids`, waiting a bounded time for
// `count` of them.
std::vector<pid_t> recorded_pids(const fs::path& pids, std::size_t count) {
    std::vector<pid_t> found;
    for (int i = 0; i < 3000 && found.size() < count; ++i) {
        found.clear();
        for (const auto& entry : fs::directory_iterator(pids)) {
            if (entry.path().extension() != ".partial") {
                found.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return found;
}

} // namespace

// A daemon that double-forks, starts a session, closes its descriptors and hides which run it
// came from (no environment, or not dumpable) is still the run's, and ends with it; a run that
// is still going keeps its own.
TEST(containment, a_daemon_that_hides_its_run_ends_with_that_run_and_no_other) {
    ASSERT_TRUE(contain_descendants());
    for (const std::string hide : {"env", "dump", "none"}) {
        const scratch_dir scratch;
        const fs::path first_pids = scratch.file("first"), second_pids = scratch.file("second");
        fs::create_directories(first_pids);
        fs::create_directories(second_pids);
        auto first = std::async(std::launch::async, [&] {
            return run_process(
                child_command{"/bin/sh",
                              {"-c", "\"$0\" daemon \"$1\" \"$2\" && exec \"$0\" detach - \"$3\"",
                               CHILD_PATH, first_pids.string(), hide, scratch.file("go")},
                              {}},
                "", 120s);
        });
        const std::vector<pid_t> first_daemon = recorded_pids(first_pids, 1);
        ASSERT_EQ(first_daemon.size(), 1u) << hide;

        const completion second =
            run_process(child({"daemon", second_pids.string(), hide}), "", 60s);
        EXPECT_EQ(second.exit_code, 0) << hide;
        const std::vector<pid_t> second_daemon = recorded_pids(second_pids, 1);
        ASSERT_EQ(second_daemon.size(), 1u) << hide;
        EXPECT_TRUE(gone(second_daemon[0])) << hide << ": outlived its run";
        EXPECT_EQ(second.left_behind.size(), 1u) << hide;
        EXPECT_FALSE(gone(first_daemon[0])) << hide << ": another run ended it";

        std::ofstream(scratch.file("go")).put('\n');
        const completion done = first.get();
        EXPECT_EQ(done.exit_code, 0) << hide;
        EXPECT_TRUE(gone(first_daemon[0])) << hide << ": outlived its run";
    }
}

// On a terminal, as a user runs the suite, a tool still gets none: it cannot open /dev/tty to
// paint the screen or print a forged result line there, nor stop the suite's job through it.
TEST(process, a_tool_never_gets_the_suites_terminal) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string side = ::ptsname(terminal);
    int said[2];
    ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
    // A process of its own with the terminal as its controlling one, as a shell gives it.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        if (::open(side.c_str(), O_RDWR) < 0) {
            ::_exit(90);
        }
        const completion done = run_process(child({"terminal"}), "", 60s);
        (void)!::write(said[1], done.out.data(), done.out.size());
        ::_exit(0);
    }
    ::close(said[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(said[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out, "session leader: yes\n/dev/tty: No such device or address\n");
    // Nothing reached the terminal.
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    EXPECT_LE(n, 0) << std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    ::close(terminal);
}

// A leftover held in vfork by a child that never execs cannot be seen stopped, only waiting in
// the kernel; it forks nothing there, so its run ends it without waiting out the five seconds
// of patience that a process still forking gets.
TEST(containment, a_leftover_held_in_vfork_is_ended_without_waiting_out_the_patience) {
    ASSERT_TRUE(contain_descendants());
    const scratch_dir scratch;
    const std::string pid_file = scratch.file("held");
    const completion done = run_process(child({"vfork-stuck", pid_file}), "", 60s);
    EXPECT_EQ(done.exit_code, 0);
    const pid_t held = recorded_pid(pid_file);
    ASSERT_GT(held, 0);
    EXPECT_TRUE(gone(held));
    EXPECT_FALSE(done.left_behind.empty());
    EXPECT_LT(done.cleanup_took, 5s) << "the run waited out its patience";
}
