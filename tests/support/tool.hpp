// Running the tool under test the way the hook host does: in a sandbox home, with the host's
// JSON on standard input and every output captured. Aborts the case (check_failure, at the
// case's line) when the tool cannot be started or waited for, outlives the run's time limit
// (--timeout) or the case's (--case-timeout), or writes past its output limit
// (--output-limit); throws setup_error when the machine, not the tool, keeps a run from
// starting, and run_interrupted once the suite is interrupted.
#pragma once

#include "process.hpp"
#include "tool_path.hpp"

#include <cstdint>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace hook_chain {

// How a tool run ended: it reads as the exit code, -1 when the process ended without one, and
// keeps the signal that ended it so that a failed check can name it.
struct exit_status {
    std::int32_t code = -1;
    int signal = 0; // 0 when the process exited
    operator std::int32_t() const noexcept { return code; }
};

// "SIGSEGV" for 11; "signal N" for a number without a name.
std::string signal_name(int signal);

// An exit-code check: "<message>: expected 0, got -1 (killed by SIGSEGV)" when it fails.
void check_eq(const exit_status& actual, std::int64_t expected, std::string_view message = {},
              std::source_location where = std::source_location::current());

// One tool run: both outputs as text (invalid UTF-8 replaced by U+FFFD) and the exit code.
struct HookResult {
    std::string stdout_text;
    std::string stderr_text;
    exit_status exit_code;
};

// The tool with HOME, USERPROFILE and ZOP_HOME pointing into `home`; no arguments yet.
child_command tool_command(const std::filesystem::path& home);

// The payloads the host sends, as compact JSON: the session and the hook's event; the check
// payload has no event (a host that sends none means the prompt event), the idle one is Stop.
std::string hook_payload(std::string_view session, std::string_view event);
std::string check_payload(std::string_view session);
std::string idle_payload(std::string_view session);

// The command the host runs for hook `word` (hook-check, hook-idle): the tool in `home`, with
// `session` in VESK_SESSION_ID. Every hook run of both suites is built here.
child_command hook_command(const std::filesystem::path& home, std::string_view session,
                           std::string_view word);

// The command an agent runs to send a message: `deliver AGENT SENDER`, without the caller's
// session (the sender is named by its argument alone). Every deliver of both suites is built
// here.
child_command deliver_command(const std::filesystem::path& home, std::string_view agent,
                              std::string_view sender);

// Runs hook command `word` the way the host does, with the case's session in VESK_SESSION_ID
// and `payload` on standard input; the two runners below are this with the host's payloads.
HookResult run_hook(const std::filesystem::path& home, std::string_view session,
                    std::string_view word, std::string_view payload,
                    std::source_location where = std::source_location::current());

HookResult run_hook_check(const std::filesystem::path& home, std::string_view session,
                          std::source_location where = std::source_location::current());
HookResult run_hook_idle(const std::filesystem::path& home, std::string_view session,
                         std::source_location where = std::source_location::current());

// Runs `deliver AGENT SENDER` with `body` on standard input, the way an agent sends a message.
// The caller's own session (VESK_SESSION_ID) never reaches it: the sender is named by its
// argument alone. Aborts start with "deliver failed".
HookResult run_deliver(const std::filesystem::path& home, std::string_view agent,
                       std::string_view sender, std::string_view body,
                       std::source_location where = std::source_location::current());

// A word as a POSIX shell reads it back, on one line that a report shows unchanged: as it is
// when only safe characters, in single quotes when it holds nothing a report escapes, else
// through printf with octal escapes ("$(printf '...')"), or as $'...' (bash) when it ends in a
// line feed, which a command substitution would drop.
std::string shell_quote(std::string_view word);

// How a command line spells its words. By default each is quoted for a POSIX shell and paths
// stay as they are; a rendering that must run in any home against any tool names the home
// (`home`, and any value below it) and the program by shell variables instead.
struct shell_spelling {
    std::string (*quote)(std::string_view word) = shell_quote;
    std::filesystem::path home;     // spelled "$<home_variable>" when that is not empty
    std::string_view home_variable; // "H" for "$H"
    std::string_view tool_variable; // "V": the program spelled "$V"; empty: its path
};

// The run as one line a POSIX shell runs as it is: the input through printf, the environment
// through env, every word spelled as `spelling` says (by default quoted for a POSIX shell). A
// report shows the line unchanged (see text.hpp's printable).
std::string shell_command_line(const child_command& command, std::string_view input,
                               const shell_spelling& spelling = {});

// A printf command, on one line that a report shows unchanged, that writes `bytes` exactly in
// every POSIX shell: NUL, line breaks, C1 and invisible characters and bytes that are not UTF-8
// included.
std::string printf_command(std::string_view bytes);

// Texts that start the abort message when the tool cannot be started or waited for; the
// underlying error follows after ": ".
struct run_failure_texts {
    std::string spawn;
    std::string wait;
};

// Runs a prepared tool command with `input` through the run context's launcher
// (run_context.hpp), records it in the case's journal and returns what it printed and how it
// exited. The run never waits past the case's deadline. An abort names `where`, the case's call.
HookResult run_tool(const child_command& command, std::string_view input,
                    const run_failure_texts& texts,
                    std::source_location where = std::source_location::current());

} // namespace hook_chain
