// The JSON object the host writes to a hook's standard input, and the choice of the session id
// between it and VESK_SESSION_ID. A payload the tool cannot use is reported through warn_fn and
// the environment is consulted instead; only a failed read of the input throws.
#pragma once

#include "diagnostics.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct hook_payload {
    std::optional<std::string> session_id;
    std::optional<std::string> event; // hook_event_name
    // hook_event_name was there but not a string (null, a number, an object): an event the tool
    // cannot name, which is not the prompt a missing member stands for.
    bool event_unreadable = false;
};

// Blank text is no payload at all (hosts may send nothing); anything else must be a JSON object.
// Only the members above are kept; a non-string value for one of them is reported and ignored.
hook_payload parse_hook_payload(std::string_view text, const warn_fn& warn);

// The same, read from `fd` to its end whatever its size (a prompt may be tens of MiB): streamed
// through the parser, never held whole. A closed descriptor is no payload; a failed read throws
// std::system_error.
hook_payload read_hook_payload(int fd, const warn_fn& warn);

// The payload's session id, else `env_session` (may be null). An id that is empty, longer than
// 256 bytes or holds control characters is reported and not used.
std::optional<std::string> choose_session(const hook_payload& payload, const char* env_session,
                                          const warn_fn& warn);

} // namespace vesk
