// Running the tool under test the way the hook host does: in a sandbox home, with the host's
// JSON on standard input and every output captured. Aborts the case (check_failure, at the
// case's line) when the tool cannot be started or waited for, outlives the run's time limit or
// writes past its output limit; throws setup_error when the machine, not the tool, keeps a run
// from starting, and run_interrupted once the suite is interrupted.
#pragma once

#include "process.hpp"
#include "tool_path.hpp"

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace hook_chain {

// One tool run: both outputs as text (invalid UTF-8 replaced by U+FFFD) and the exit code,
// -1 when the process ended without one.
struct HookResult {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = -1;
};

// The tool with HOME, USERPROFILE and ZOP_HOME pointing into `home`; no arguments yet.
child_command tool_command(const std::filesystem::path& home);

// The payloads the host sends, as compact JSON.
std::string check_payload(std::string_view session);
std::string idle_payload(std::string_view session);

// Runs hook command `word` the way the host does, with the case's session in VESK_SESSION_ID
// and `payload` on standard input; the two runners below are this with the host's payloads.
HookResult run_hook(const std::filesystem::path& home, std::string_view session,
                    std::string_view word, std::string_view payload,
                    std::source_location where = std::source_location::current());

HookResult run_hook_check(const std::filesystem::path& home, std::string_view session,
                          std::source_location where = std::source_location::current());
HookResult run_hook_idle(const std::filesystem::path& home, std::string_view session,
                         std::source_location where = std::source_location::current());

// Texts that start the abort message when the tool cannot be started or waited for; the
// underlying error follows after ": ".
struct run_failure_texts {
    std::string spawn;
    std::string wait;
};

// Runs a prepared tool command with `input`, records it in the case's journal and returns
// what it printed and how it exited. An abort names `where`, the case's call.
HookResult run_tool(const child_command& command, std::string_view input,
                    const run_failure_texts& texts,
                    std::source_location where = std::source_location::current());

} // namespace hook_chain
