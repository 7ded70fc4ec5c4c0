// The tool's commands and the order of their effects on markers, spool, inbox and output.
// Hooks step around what they can (reported through warn_fn: an unknown session, an unreadable
// file) and throw the rest; deliver throws
// usage_error for a malformed request, std::invalid_argument for a refused agent name and
// std::runtime_error (std::system_error, spool_error) for a failed write.
#pragma once

#include "diagnostics.hpp"
#include "homes.hpp"
#include "hook_output.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// A request that is malformed rather than refused; main maps it to the usage exit status.
class usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t max_body_bytes = 1024 * 1024;

// How long a hook waits for another process's hold on its agent or the agent's spool before it
// leaves everything waiting: the host waits for the hook, so a prompt must not stall on a lock,
// and the next prompt finds the messages still there.
inline constexpr std::chrono::milliseconds hook_wait{1000};
// deliver is no hook: only its caller waits for it, and would rather wait than have it fail.
inline constexpr std::chrono::milliseconds deliver_wait{60000};
// How much of deliver's stdin to read: enough to tell a too-long body from one of exactly
// max_body_bytes followed by the line feed that is dropped.
inline constexpr std::size_t body_read_limit = max_body_bytes + 2;

// The hook events whose additional context the host shows to the agent; a hook-check for any
// other event would consume messages nobody sees.
inline constexpr std::string_view context_events[] = {"UserPromptSubmit", "SessionStart",
                                                      "PostToolUse"};

struct hook_request {
    data_home home;
    std::string payload;                    // what the host wrote on standard input
    std::optional<std::string> env_session; // VESK_SESSION_ID
    int payload_fd = -1; // when set, the payload is read from here instead of `payload`
};

// Marks the session's agent busy and hands what waits for it to the host, oldest first and at
// most check_budget_bytes of it (a larger message alone, cut beyond check_output_limit): pending
// spool rows, then inbox .msg files, as one line on `out_fd`. Rows are recorded as delivered and
// files removed only after that line was written; a failed write throws std::system_error and
// leaves every message waiting. Hook-checks of one agent take turns, so no two print the same
// message; one that cannot get its turn, or read the spool, within hook_wait warns and leaves
// everything waiting. Prints nothing when nothing waits, and for an event outside context_events,
// or a payload it cannot read, prints and consumes nothing (a warning says why).
void hook_check(const hook_request& request, int out_fd, const warn_fn& warn);

// Marks the session's agent idle. Never prints, and leaves the spool and the inbox alone: the
// host's stop event takes no message output, so delivering here would lose messages.
void hook_idle(const hook_request& request, const warn_fn& warn);

// Queues `body` (one final line feed dropped) from `sender` in the agent's spool, creating the
// spool when missing (given to the perch's owner), and raises the agent's waiting marker before
// the row commits. Returns the new row's id. An empty body is refused (std::runtime_error): it is
// what a closed input looks like; so is an agent no hook-check could find (its info.json
// unreadable, too large, or without a usable session_id).
std::int64_t deliver(const data_home& home, std::string_view agent, std::string_view sender,
                     std::string body);

} // namespace vesk
