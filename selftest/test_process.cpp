#include "support/process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <thread>

using namespace hook_chain;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Command child(std::initializer_list<std::string> args) {
    Command command{CHILD_PATH, args, {}};
    return command;
}

// A process is gone once it no longer exists or only waits to be reaped.
bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Waits a bounded time for `pid` to go; no timing is asserted, only the end state.
bool becomes_gone(pid_t pid) {
    for (int i = 0; i < 500 && !gone(pid); ++i)
        std::this_thread::sleep_for(10ms);
    return gone(pid);
}

} // namespace

TEST(process, feeds_input_and_collects_output_and_exit_code) {
    const Completion done = run_process(child({"echo"}), "hello\nworld");
    EXPECT_EQ(done.out, "hello\nworld");
    EXPECT_EQ(done.err, "");
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_EQ(done.signal, 0);
    EXPECT_FALSE(done.timed_out);
    EXPECT_EQ(run_process(child({"exit", "7"}), "").exit_code, 7);
}

TEST(process, megabytes_both_ways_do_not_deadlock) {
    const std::string big(8 << 20, 'i');
    const Completion echoed = run_process(child({"echo"}), big, 60s);
    EXPECT_FALSE(echoed.timed_out);
    EXPECT_EQ(echoed.out.size(), big.size());

    // Floods both outputs and never reads a byte of its large input.
    const Completion flooded = run_process(child({"flood", "4194304"}), big, 60s);
    EXPECT_FALSE(flooded.timed_out);
    EXPECT_EQ(flooded.exit_code, 0);
    EXPECT_EQ(flooded.out.size(), 4194304u);
    EXPECT_EQ(flooded.err.size(), 4194304u);
}

TEST(process, child_that_exits_without_reading_is_no_error) {
    const Completion done = run_process(child({"exit", "0"}), std::string(1 << 20, 'x'));
    EXPECT_EQ(done.exit_code, 0);
}

TEST(process, child_sees_only_its_three_streams_even_while_others_run) {
    // Another run is in progress on another thread with its pipes open.
    auto sleeper = std::async(std::launch::async, [] {
        return run_process(child({"sleep", "1"}), "x");
    });
    std::this_thread::sleep_for(100ms);
    const Completion done = run_process(child({"fds"}), "");
    EXPECT_EQ(done.out, "0\n1\n2\n");
    EXPECT_EQ(sleeper.get().exit_code, 0);
}

TEST(process, run_ends_when_the_child_exits_and_its_group_is_killed) {
    const fs::path pid_file =
        fs::temp_directory_path() / ("hook_chain_grandchild." + std::to_string(::getpid()));
    // The grandchild would hold the pipes for a minute; the limit is only a safety net.
    const Completion done = run_process(child({"grandchild", pid_file.string()}), "", 30s);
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
    const Completion done = run_process(child({"signal", std::to_string(SIGTERM)}), "");
    EXPECT_EQ(done.exit_code, -1);
    EXPECT_EQ(done.signal, SIGTERM);
}

TEST(process, timeout_kills_the_whole_group) {
    const Completion done = run_process(child({"sleep", "60"}), "", 200ms);
    EXPECT_TRUE(done.timed_out);
    EXPECT_EQ(done.exit_code, -1);
    EXPECT_EQ(done.signal, SIGKILL);
}

TEST(process, environment_is_inherited_with_overrides_applied) {
    ::setenv("HOOK_CHAIN_INHERITED", "kept", 1);
    ::setenv("HOOK_CHAIN_REPLACED", "old", 1);
    Command command =
        child({"env", "HOOK_CHAIN_INHERITED", "HOOK_CHAIN_REPLACED", "HOOK_CHAIN_NEW"});
    command.set_env("HOOK_CHAIN_REPLACED", "new")
        .set_env("HOOK_CHAIN_NEW", "a")
        .set_env("HOOK_CHAIN_NEW", "b");
    EXPECT_EQ(run_process(command, "").out,
              "HOOK_CHAIN_INHERITED=kept\nHOOK_CHAIN_REPLACED=new\nHOOK_CHAIN_NEW=b\n");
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
        const Completion done = run_process(
            Command{"/bin/sh", {"-c", std::string("kill -") + signal + " $$; exit 3"}, {}}, "");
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
            run_process(Command{program, {}, {}}, "");
            ADD_FAILURE() << program << " should not start";
        } catch (const process_error& e) {
            EXPECT_EQ(e.stage(), process_stage::spawn);
            EXPECT_EQ(e.code().value(), error);
            EXPECT_NE(std::string(e.what()).find("cannot start " + program), std::string::npos);
        }
    }
}
