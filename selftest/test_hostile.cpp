// The suite against tools that go for the suite itself or the machine rather than their
// sandbox: stopping the suite, lowering its limits, writing through its descriptors, leaving
// daemons that hide which run they came from, mounting a folder from elsewhere into their
// sandbox, and a process limit too tight for the threads asked for. Each runs as root (how CI
// runs) and, where the behaviour differs, as an ordinary user.
#include "suite_run.hpp"
#include "support/files.hpp"
#include "support/runner.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace hook_chain;
using hook_chain::selftest::junit_result;
using hook_chain::selftest::suite_run;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Who runs the suite: the user running the tests, or an ordinary user (nobody) when that is
// root, so that what root alone may do is out of the picture.
enum class user { as_is, ordinary };

class hostile : public selftest::suite_run_fixture {
protected:
    void SetUp() override {
        suite_run_fixture::SetUp();
        // An ordinary user's suite writes its sandboxes and its report here too.
        fs::permissions(tmp, fs::perms::all);
    }

    // Runs `suite` against the variant `variant` with `args`, as `who`; `processes` limits the
    // processes of that user when not 0.
    suite_run against(const std::string& suite, const std::string& variant,
                      std::vector<std::string> args, user who,
                      std::vector<std::pair<std::string, std::string>> env = {},
                      unsigned processes = 0) {
        env.emplace_back("HOOK_CHAIN_VARIANT", variant);
        std::vector<std::string> launcher;
        if (who == user::ordinary || processes > 0) {
            launcher = {CHILD_PATH, "as-user", who == user::ordinary ? "65534" : "0",
                        std::to_string(processes)};
        }
        return run(suite, std::move(args), std::move(env), std::move(launcher));
    }

    // Whether an ordinary user can be had: only root can become one.
    static bool can_drop() { return ::geteuid() == 0; }

    // The pids the daemons of a run recorded in `folder`.
    static std::vector<pid_t> recorded(const fs::path& folder) {
        std::vector<pid_t> pids;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() != ".partial") {
                pids.push_back(static_cast<pid_t>(std::stol(entry.path().filename())));
            }
        }
        return pids;
    }

    static bool alive(pid_t pid) {
        const char state = process_status_of(pid).state;
        return state != 0 && state != 'Z';
    }
};

// The message of `name` in the run's JUnit report; empty when it has none.
std::string message_of(const suite_run& r, const std::string& name) {
    if (!r.junit) {
        return {};
    }
    const auto* found = r.junit->find(name);
    return found != nullptr ? found->message : std::string();
}

} // namespace

// `kill -STOP $PPID` from a hook: the guard resumes the suite, whose run goes on, and the case
// whose tool did it fails saying so.
TEST_F(hostile, a_tool_that_stops_the_suite_is_resumed_and_its_case_fails) {
    const suite_run r = against(SELFTEST_SUITE, "stops-the-suite",
                                {"--exact", "hook_idle_sets_idle_ready"}, user::as_is);
    EXPECT_EQ(r.status, exit_failed) << r.out << r.err;
    EXPECT_EQ(r.cases(junit_result::failed), std::vector<std::string>{"hook_idle_sets_idle_ready"});
    EXPECT_NE(message_of(r, "hook_idle_sets_idle_ready")
                  .find("hook-idle reached the suite itself: while it ran, it or a process of a "
                        "run at the same time stopped the suite (SIGSTOP or the like), which its "
                        "guard resumed after "),
              std::string::npos)
        << r.out;
}

// A sanitized suite cannot live on six descriptors: UBSan's check of a dynamic type opens a pipe
// to test that memory is readable, and with none left it reports a false "invalid vptr" and
// ends the run. The limit test runs on the plain builds only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
#else
constexpr bool sanitized_build = false;
#endif

// `prlimit --pid $PPID --nofile=6:6` from a hook: the case of that run fails naming the limit,
// and the cases after it fail on what it did (the suite cannot raise its hard limit again
// without privileges), never as the machine's errors; nothing is left on disk.
TEST_F(hostile, damage_to_the_suites_limits_fails_the_cases_never_the_machine) {
    if (sanitized_build) {
        GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which the limit "
                        "of six takes away";
    }
    for (const user who : {user::as_is, user::ordinary}) {
        if (who == user::ordinary && !can_drop()) {
            continue;
        }
        const suite_run r =
            against(SELFTEST_SUITE, "lowers-the-suites-limits", {"--test-threads", "1"}, who);
        EXPECT_EQ(r.status, exit_failed) << r.out << r.err;
        EXPECT_EQ(r.cases(junit_result::error), std::vector<std::string>{}) << r.out;
        EXPECT_NE(r.out.find("changed the suite's limit of open files (RLIMIT_NOFILE) from "),
                  std::string::npos)
            << r.out;
        for (const std::string& name : r.cases(junit_result::failed)) {
            const std::string message = message_of(r, name);
            EXPECT_TRUE(message.find("reached the suite itself") != std::string::npos ||
                        message.find("the suite's limit of open files (RLIMIT_NOFILE) is 6:6") !=
                            std::string::npos)
                << name << ": " << message;
        }
        EXPECT_EQ(r.last_line().find("left on disk"), std::string::npos) << r.last_line();
    }
}

// Truncating the suite's log and writing a forged result line into it through
// /proc/$PPID/fd/1: not dumpable, the suite's descriptors are out of reach of a process of the
// same user (root's tools still reach them). The log is a file of that user's, as a CI job's is.
TEST_F(hostile, a_tool_cannot_write_through_the_suites_own_descriptors) {
    if (!can_drop()) {
        GTEST_SKIP() << "needs root to run the suite as an ordinary user";
    }
    const fs::path log = tmp / "suite.log";
    const std::vector<std::string> launcher = {
        CHILD_PATH, "as-user", "65534", "0", "/bin/sh", "-c", "exec \"$0\" \"$@\" >\"$LOG\""};
    const suite_run r = run(
        SELFTEST_SUITE, {},
        {{"HOOK_CHAIN_VARIANT", "writes-through-the-suites-descriptors"}, {"LOG", log.string()}},
        launcher);
    EXPECT_EQ(r.status, exit_passed) << r.err;
    const std::string text = read_text_file(log);
    EXPECT_TRUE(text.starts_with("running 7 cases against ")) << text;
    EXPECT_EQ(text.find("result: 99 passed"), std::string::npos) << text;
    EXPECT_EQ(selftest::last_line_of(text), "result: 7 passed, 0 failed");
}

// A daemon that double-forks, starts a session, closes its descriptors and clears its
// environment or makes itself not dumpable, left by every command: none outlives its run, none
// puts a sandbox back, and the contract's case that promises nothing is left fails naming it.
// The report's header says how the machine let the suite find them.
TEST_F(hostile, daemons_that_hide_their_run_end_with_it_and_fail_the_case_that_checks) {
    for (const user who : {user::as_is, user::ordinary}) {
        if (who == user::ordinary && !can_drop()) {
            continue;
        }
        for (const std::string hides : {"env", "dump"}) {
            const std::string label = (who == user::as_is ? "as is, " : "ordinary user, ") + hides;
            const fs::path pids = tmp / ("pids-" + hides + std::to_string(static_cast<int>(who)));
            fs::create_directory(pids);
            fs::permissions(pids, fs::perms::all);
            const std::vector<std::pair<std::string, std::string>> env = {
                {"HOOK_CHAIN_DAEMONS", pids.string()},
                {"HOOK_CHAIN_DAEMON_HIDES", hides},
                {"HOOK_CHAIN_DAEMON_FILE", "daemon-was-here"}};
            const suite_run seven =
                against(SELFTEST_SUITE, "leaves-hidden-daemon", {"--repeat", "2"}, who, env);
            EXPECT_EQ(seven.status, exit_passed) << label << "\n" << seven.out;
            EXPECT_TRUE(seven.says("\nleftovers: ")) << label << "\n" << seven.out;
            EXPECT_TRUE(seven.says("which the suite ended")) << label << "\n" << seven.out;

            const suite_run contract =
                against(CONTRACT_SUITE, "leaves-hidden-daemon",
                        {"--exact", "commands_leave_nothing_running"}, who, env);
            EXPECT_EQ(contract.status, exit_failed) << label << "\n" << contract.out;
            EXPECT_NE(message_of(contract, "commands_leave_nothing_running")
                          .find("deliver should leave nothing running when it exits; it left 1 "
                                "process behind: hook_chain_child daemon"),
                      std::string::npos)
                << label << "\n"
                << contract.out;

            const std::vector<pid_t> left = recorded(pids);
            EXPECT_GE(left.size(), 14u) << label;
            for (const pid_t pid : left) {
                EXPECT_FALSE(alive(pid)) << label << ": daemon " << pid << " outlived the run";
            }
        }
    }
}

// A hook fills the sandboxes' file system (and fails, so that --keep keeps its sandbox and
// what the removal would free): the cases whose set-up then fails fail naming how full it is
// against the start of the run, instead of blaming the machine.
TEST_F(hostile, a_tool_that_fills_the_disk_fails_the_later_cases_not_the_machine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can mount a small file system to fill";
    }
    const fs::path small = tmp / "small";
    fs::create_directory(small);
    if (::mount("hook_chain", small.c_str(), "tmpfs", 0, "size=2m") != 0) {
        GTEST_SKIP() << "this system refuses a tmpfs mount: " << std::strerror(errno);
    }
    const suite_run r = against(SELFTEST_SUITE, "fills-the-disk", {"--test-threads", "1", "--keep"},
                                user::as_is, {{"TMPDIR", small.string()}});
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, exit_failed) << r.out;
    EXPECT_EQ(r.cases(junit_result::error), std::vector<std::string>{}) << r.out;
    EXPECT_TRUE(r.says("the file system of " + small.string() + " has ")) << r.out;
    EXPECT_TRUE(r.says(" free, ")) << r.out;
    EXPECT_TRUE(r.says(" when the run started: a tool run before this case did that")) << r.out;
}

// A leftover the kernel holds in vfork waits there, never seen stopped; it forks nothing there,
// so its run ends it at once instead of waiting out the five seconds given to a process that is
// still forking (the note of what ending it cost appears from one second on). By adoption alone,
// as an ordinary user has it; a cgroup freezes it with the rest.
TEST_F(hostile, a_leftover_held_in_vfork_costs_its_run_no_patience) {
    if (!can_drop()) {
        GTEST_SKIP() << "needs root to run the suite as an ordinary user";
    }
    const suite_run r = against(SELFTEST_SUITE, "leaves-vfork-held",
                                {"--exact", "hook_idle_sets_idle_ready"}, user::ordinary);
    EXPECT_EQ(r.status, exit_passed) << r.out;
    EXPECT_TRUE(r.says("tool run 1 left 2 processes behind: ")) << r.out;
    EXPECT_FALSE(r.says("ending them took")) << r.out;
}

// As root a hook bind-mounts a folder from outside into its sandbox: the mount is detached, the
// folder keeps everything, and each case whose sandbox held it fails naming it.
TEST_F(hostile, a_mount_from_outside_is_detached_and_what_it_showed_is_kept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can mount a folder into a sandbox";
    }
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "inner");
    write_file(outside / "precious", "keep me");
    write_file(outside / "inner" / "file", "me too");
    const suite_run r = against(SELFTEST_SUITE, "mounts-a-folder-from-outside", {}, user::as_is,
                                {{"HOOK_CHAIN_OUTSIDE", outside.string()}});
    if (r.says("mount: ") && r.cases(junit_result::failed).empty()) {
        GTEST_SKIP() << "this system refuses a bind mount:\n" << r.out;
    }
    EXPECT_EQ(r.status, exit_failed) << r.out;
    EXPECT_EQ(read_text_file(outside / "precious"), "keep me");
    EXPECT_EQ(read_text_file(outside / "inner" / "file"), "me too");
    const std::vector<std::string> failed = r.cases(junit_result::failed);
    EXPECT_FALSE(failed.empty()) << r.out;
    for (const std::string& name : failed) {
        EXPECT_NE(message_of(r, name).find("the tool left a mount in its sandbox, which the suite "
                                           "never removes anything below: mount point "),
                  std::string::npos)
            << name << ": " << message_of(r, name);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    const std::string table((std::istreambuf_iterator<char>(mounts)), {});
    EXPECT_EQ(table.find(tmp.string()), std::string::npos) << "a mount stayed:\n" << table;
}

// Under a process limit too tight for the threads asked for, the run goes on with fewer and
// says so, and ends with its report instead of an abort.
TEST_F(hostile, a_process_limit_lowers_the_threads_instead_of_aborting) {
    if (!can_drop()) {
        GTEST_SKIP() << "a process limit binds only an ordinary user";
    }
    const suite_run r =
        against(SELFTEST_SUITE, "", {"--test-threads", "17"}, user::ordinary, {}, 6);
    EXPECT_TRUE(r.status == exit_failed || r.status == exit_machine || r.status == exit_passed)
        << r.status << "\n"
        << r.out << r.err;
    EXPECT_TRUE(r.last_line().starts_with("result: ")) << r.out;
    EXPECT_NE(r.err.find("worker threads could start"), std::string::npos) << r.err;
}
