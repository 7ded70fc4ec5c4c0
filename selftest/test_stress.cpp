// The suite under load, faults and interrupts: it never hangs, leaks or leaves anything behind.
#include "suite_run.hpp"
#include "support/process.hpp"
#include "support/runner.hpp"

#include <array>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

using namespace hook_chain;
using namespace hook_chain::selftest;

namespace {

// Listing the directory opens a descriptor of its own, which is counted too. The result is
// therefore one too high each time, which does no harm as long as two results are only compared
// with each other.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class suite_stress : public suite_run_fixture {
protected:
    suite_run suite(std::vector<std::string> args, const std::string& variant) {
        return run(SELFTEST_SUITE, std::move(args), {{"HOOK_CHAIN_VARIANT", variant}});
    }
};

} // namespace

TEST_F(suite_stress, two_hundred_repeats_on_all_threads_pass_and_leave_nothing) {
    const suite_run r = suite({"--repeat", "200"}, "");
    // Shows only the last 4000 characters of a long report. The size is compared first because the
    // subtraction is unsigned: 5000 characters start at 1000, while 1500 would wrap round and make
    // substr throw.
    EXPECT_EQ(r.status, exit_passed) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    // 200 repeats of the suite's 7 cases make 1400 results.
    EXPECT_EQ(r.last_line(), "result: 1400 passed, 0 failed");
}

TEST_F(suite_stress, process_layer_leaks_no_descriptor_and_no_zombie) {
    // Both baselines are taken before the second thread starts, and compared only after it has
    // finished.
    const std::size_t descriptors = open_descriptors();
    const std::size_t zombies = zombie_children();
    // A fixed seed gives each thread the same series of choices in every run; only the
    // interleaving of the two threads varies.
    auto work = [](int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        for (int i = 0; i < 150; ++i) {
            switch (random() % 5) {
            case 0:
                // 100000 bytes are more than a Linux pipe holds by default (65536), so the input
                // cannot be handed over in a single write before the child reads.
                run_process(child_command{CHILD_PATH, {"echo"}, {}}, std::string(100000, 'i'));
                break;
            case 1:
                run_process(child_command{CHILD_PATH, {"sleep", "5"}, {}}, "", 5ms);
                break;
            case 2:
                run_process(child_command{CHILD_PATH, {"signal", "9"}, {}}, "x");
                break;
            case 3:
                // A program that cannot start takes the error path, where whatever was opened for
                // the run must be closed as well.
                EXPECT_THROW(run_process(child_command{"/nonexistent/tool", {}, {}}, ""),
                             process_error);
                break;
            default:
                run_process(child_command{CHILD_PATH, {"exit", "0"}, {}},
                            std::string(1 << 20, 'x'));
            }
        }
    };
    auto other = std::async(std::launch::async, work, 1);
    work(2);
    // Waits for the other thread, and rethrows what it threw, before anything is counted; its open
    // pipes would otherwise show up as leaks.
    other.get();
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(zombie_children(), zombies);
}

TEST_F(suite_stress, tool_that_leaves_a_background_child_ends_with_its_run) {
    // The stray process holds the pipes for a minute; a run that waited for it would hit the
    // ten-second limit and fail.
    const suite_run r = suite({"--timeout", "10"}, "leaves-background-child");
    EXPECT_EQ(r.status, exit_passed) << r.out;
    EXPECT_EQ(r.last_line(), "result: 7 passed, 0 failed");
}

TEST_F(suite_stress, hundred_megabytes_on_each_stream_are_read_whole_and_reported_short) {
    // Under the output limit, however large, every byte is read and judged. No time limit: on a
    // loaded machine 200 MiB through two pipes took longer than the default 30 s.
    const suite_run r = suite({"--output-limit", "128M", "--timeout", "0", "--exact",
                               "hook_check_no_messages_returns_empty"},
                              "floods-100mb");
    EXPECT_EQ(r.status, 1);
    // The message carries the whole output: all of it but the 8 KiB shown is noted as cut. The
    // runner puts the case's promise before it.
    const std::string message = "check-prints-nothing-when-nothing-waits: hook-check with no "
                                "messages should produce empty stdout, got: ";
    EXPECT_TRUE(r.says(message + "ooo"));
    // The message text is 103 bytes and the output 104857600; less the 8192 shown, the note must
    // say 104849511.
    EXPECT_TRUE(
        r.says("[... " + std::to_string(message.size() + (100 << 20) - 8192) + " more bytes cut]"));
    // The transcript of the run keeps 4096 bytes of a stream, so its note says 104853504.
    EXPECT_TRUE(r.says("[... " + std::to_string((100 << 20) - 4096) + " more bytes cut]"));
    EXPECT_LT(r.out.size(), 64u * 1024);
}

TEST_F(suite_stress, tool_that_never_stops_writing_is_killed_at_the_default_output_limit) {
    // With no time limit, only the output limit can end it.
    const suite_run r = suite({"--timeout", "0", "--exact", "hook_check_no_messages_returns_empty"},
                              "floods-forever");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.says("hook-check wrote more than 64 MiB on stdout (--output-limit); it was "
                       "killed with its process group ("))
        << r.out.substr(0, 4000);
    EXPECT_TRUE(r.says("    result: killed with its process group: stdout passed the limit of "
                       "64 MiB (--output-limit)\n"));
    // The kept output ends exactly at the limit: 67108864 bytes less the 4096 shown leave
    // 67104768, whatever else the tool had written.
    EXPECT_TRUE(r.says("[... " + std::to_string((64 << 20) - 4096) + " more bytes cut]"));
    EXPECT_LT(r.out.size(), 32u * 1024);
}

TEST_F(suite_stress, interrupt_at_random_moments_leaves_nothing_and_reports_partially) {
    // The fixed seed repeats the same pauses in every run; which case they hit still depends on
    // the machine's speed.
    std::mt19937 random(20261215);
    for (int round = 0; round < 6; ++round) {
        // Six rounds over three signals send each one twice; round 4, for example, sends SIGTERM.
        const int signal = std::array{SIGINT, SIGTERM, SIGHUP}[static_cast<std::size_t>(round % 3)];
        const fs::path output = tmp / "report.txt", junit = tmp / "partial.xml";
        // Kept in a named string because argv holds only a pointer into it, which must stay valid
        // until the spawn.
        const std::string junit_arg = junit.string();
        const std::string tmpdir = "TMPDIR=" + tmp.string();
        std::vector<const char*> argv{SELFTEST_SUITE, "--repeat",        "50",
                                      "--junit",      junit_arg.c_str(), nullptr};
        spawn_env env({tmpdir, tag, "NO_COLOR=1"});

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_TRUNC empties the report of the previous round, whose "running " line would otherwise
        // end the wait below too early.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, SELFTEST_SUITE, &actions, nullptr,
                                const_cast<char**>(argv.data()), env.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);

        // Wait for the run to start, then strike at a random moment of it.
        for (int i = 0; i < 1000; ++i) {
            // The file is opened afresh on each pass to read from its start. After 1000 passes of
            // 5 ms, at least five seconds, the signal is sent regardless.
            std::ifstream in(output);
            std::string first;
            if (std::getline(in, first) && first.starts_with("running ")) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        std::ifstream in(output);
        const std::string report((std::istreambuf_iterator<char>(in)), {});
        // Wraps the report so that the fixture's queries work on it. A suite that died of the
        // signal instead of exiting gets -1, which fails the status check.
        const suite_run r{report, "", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          junit_of(junit)};
        EXPECT_EQ(r.status, exit_interrupted) << "round " << round << "\n" << report;
        EXPECT_TRUE(r.says("\ninterrupted: ")) << report;
        EXPECT_TRUE(r.last_line().starts_with("result: ")) << report;
        // A case cut off by the interrupt must not be listed as failed.
        EXPECT_EQ(r.cases(junit_result::failed), std::vector<std::string>{}) << report;
    }
}
