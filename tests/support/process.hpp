// The POSIX child-process layer: start a program with pipes on all three streams, feed its
// input while draining both outputs, and collect its exit. Owns every child until it is reaped;
// throws `process_error` naming the stage that failed.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain {

// A program ready to start: its arguments and the variables set on top of the inherited
// environment, applied in order.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;

    Command& arg(std::string word) {
        args.push_back(std::move(word));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// What a finished child left behind: raw output bytes and how it ended.
struct Completion {
    std::string out;
    std::string err;
    int exit_code = -1; // -1 when the child ended without one (a signal)
    int signal = 0;     // the signal that ended it, 0 when it exited
    bool timed_out = false;
};

enum class process_stage { spawn, write, read, wait };

class process_error : public std::system_error {
public:
    process_error(process_stage stage, std::error_code code, const std::string& what)
        : std::system_error(code, what), stage_(stage) {}
    process_stage stage() const noexcept { return stage_; }

private:
    process_stage stage_;
};

// Thrown instead of starting a child once the run has been interrupted.
class run_interrupted : public std::runtime_error {
public:
    run_interrupted() : std::runtime_error("interrupted") {}
};

// Runs `command` in a process group of its own, writes `input` to its standard input and
// closes it, and drains both outputs until the child exits. The run ends when the child does,
// even if a process it left behind still holds the pipes; the whole group is killed then.
// With a non-zero `timeout` the group is killed when the child outlives it. A child that does
// not read its input is fine: the rest of the input is dropped.
Completion run_process(const Command& command, std::string_view input,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// Kills the process group of every running child and refuses to start new ones. Safe to call
// from any thread (not from a signal handler).
void interrupt_children() noexcept;
bool children_interrupted() noexcept;

} // namespace hook_chain
