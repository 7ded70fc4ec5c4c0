// The suite's process layer (spawn, feed, drain, reap) against the least a launcher can do:
// a bare posix_spawn and waitpid of the same program.
#include "support/process.hpp"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr const char* program = "/bin/true";

void bare_posix_spawn(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        benchmark::DoNotOptimize(status);
    }
}

void run_process_spawn_and_drain(benchmark::State& state) {
    hook_chain::child_command command;
    command.program = program;
    for (auto _ : state) {
        auto done = hook_chain::run_process(command, {});
        benchmark::DoNotOptimize(done);
    }
}

// The same, with the environment overrides and payload a hook run carries.
void run_process_hook_shaped(benchmark::State& state) {
    hook_chain::child_command command;
    command.program = program;
    command.arg("hook-check")
        .set_env("HOME", "/tmp/bench-home")
        .set_env("USERPROFILE", "/tmp/bench-home")
        .set_env("ZOP_HOME", "/tmp/bench-home/.zop")
        .set_env("VESK_SESSION_ID", "test-session-bench-001");
    for (auto _ : state) {
        auto done = hook_chain::run_process(command, R"({"session_id":"test-session-bench-001"})");
        benchmark::DoNotOptimize(done);
    }
}

} // namespace

BENCHMARK(bare_posix_spawn)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(run_process_spawn_and_drain)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(run_process_hook_shaped)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
