// The POSIX child-process layer: start a program with pipes on all three streams, feed its
// input while draining both outputs, and collect its exit. Owns every child until it is reaped;
// what a child leaves behind is containment's (containment.hpp). Throws `process_error` naming
// the stage that failed, and run_interrupted once the run has been interrupted.
#pragma once

#include "containment.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain {

// A program ready to start: its arguments, the inherited variables it must not see, and the
// variables set on top of the inherited environment, applied in order.
struct child_command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset = {};

    child_command& arg(std::string word) {
        args.push_back(std::move(word));
        return *this;
    }
    child_command& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // Removes `name` from the environment, including a value set earlier on this command; a
    // later set_env of it still applies.
    child_command& unset_env(std::string name) {
        std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
        unset.push_back(std::move(name));
        return *this;
    }
};

// What a finished child left behind: raw output bytes and how it ended.
struct completion {
    std::string out;
    std::string err;
    int exit_code = -1; // -1 when the child ended without one (a signal)
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool timed_out = false;
    // "stdout" or "stderr" when that stream passed the output limit and the child was killed;
    // its capture holds exactly the limit.
    std::string_view over_limit;
    // From the start until the child exited or was killed, without the clean-up after it.
    std::chrono::steady_clock::duration ran_for{};
    // The clean-up after it: ending what it left behind and reaping it.
    std::chrono::steady_clock::duration cleanup_took{};
    // The command line of each process the child left running when it ended, which the run
    // then ended too (with containment on; see containment.hpp).
    std::vector<std::string> left_behind;
    // What was done to the suite itself while the child ran: stopped, its limits changed (see
    // suite_guard.hpp); by this child or one that ran at the same time.
    std::vector<std::string> suite_harm;
};

enum class process_stage { spawn, write, read, wait };

class process_error : public std::system_error {
public:
    process_error(process_stage stage, std::error_code code, const std::string& what)
        : std::system_error(code, what), stage_(stage), context_(what) {}
    process_stage stage() const noexcept { return stage_; }
    // What failed, without the OS reason that what() appends.
    const std::string& context() const noexcept { return context_; }

private:
    process_stage stage_;
    std::string context_;
};

inline constexpr std::size_t no_output_limit = std::numeric_limits<std::size_t>::max();

// Runs `command` in a session of its own (its own process group, no controlling terminal),
// in the suite's cgroup where there is one, writes `input` to its standard input and
// closes it, and drains both outputs until the child exits. The run ends when the child does,
// even if a process it left behind still holds the pipes; the child and its whole group are
// killed then, and with containment on so is every descendant that left the group (its
// command lines in `left_behind`). With a
// non-zero `timeout` they are killed when the child outlives it; so they are when either
// output passes `output_limit` bytes. A child that does not read its input is fine: the rest
// of the input is dropped.
completion run_process(const child_command& command, std::string_view input,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                       std::size_t output_limit = no_output_limit);

} // namespace hook_chain
