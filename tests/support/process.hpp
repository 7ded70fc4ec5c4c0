// The POSIX child-process layer: start a program with pipes on all three streams, feed its
// input while draining both outputs, and collect its exit. Owns every child until it is reaped
// and, once containment is on, every descendant a child leaves behind; throws `process_error`
// naming the stage that failed.
#pragma once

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

// Thrown instead of starting a child once the run has been interrupted.
class run_interrupted : public std::runtime_error {
public:
    run_interrupted() : std::runtime_error("interrupted") {}
};

inline constexpr std::size_t no_output_limit = std::numeric_limits<std::size_t>::max();

// Runs `command` in a process group of its own, writes `input` to its standard input and
// closes it, and drains both outputs until the child exits. The run ends when the child does,
// even if a process it left behind still holds the pipes; the child and its whole group are
// killed then, and with containment on so is every descendant that left the group. With a
// non-zero `timeout` they are killed when the child outlives it; so they are when either
// output passes `output_limit` bytes. A child that does not read its input is fine: the rest
// of the input is dropped.
completion run_process(const child_command& command, std::string_view input,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{0},
                       std::size_t output_limit = no_output_limit);

// Makes this process the reaper of orphaned descendants, so that whatever a child leaves behind,
// even in a session of its own, comes back here and dies with its run. Each child carries a
// marker of its run in its environment (HOOK_CHAIN_RUN), which tells concurrent runs' leftovers
// apart. From then on the layer also reaps every child of this process that it did not start.
// False when the kernel cannot do it; descendants may then outlive their run.
bool contain_descendants() noexcept;

// Kills and reaps every process that came back to this one: for when all runs are over.
void end_descendants() noexcept;

// Kills every running child, its process group and, with containment on, every descendant
// that came back, and refuses to start new ones. Safe to call from any thread (not from a
// signal handler).
void interrupt_children() noexcept;
bool children_interrupted() noexcept;

} // namespace hook_chain
