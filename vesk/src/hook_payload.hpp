// The JSON object the host writes to a hook's standard input, read for the two members a hook
// acts on, and what a hook acts for: the payload's session, or VESK_SESSION_ID only when the
// payload has no session_id member. A payload that cannot be read, or whose session is present
// but unusable, names nobody: the hook then touches nothing. Reading throws std::system_error
// when the input fails; everything else is reported through warn_fn.
#pragma once

#include "diagnostics.hpp"
#include "json_members.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct hook_payload {
    enum class status : unsigned char {
        none,       // no payload: empty input, only white space, a terminal, no input at all
        object,     // a JSON object: its members were read
        unreadable, // anything else: not JSON, or JSON that is not an object
    };
    status state = status::none;
    json_member session; // session_id
    json_member event;   // hook_event_name
    std::string problem; // why it is unreadable
};

hook_payload parse_hook_payload(std::string_view text);

// The same, read from `fd` to its end whatever its size (a prompt may be tens of MiB): streamed,
// never held whole. A non-blocking descriptor is waited on; a closed one is no payload.
hook_payload read_hook_payload(int fd);

// What a hook acts on.
struct hook_subject {
    std::optional<std::string> session; // std::nullopt: the hook acts for nobody
    std::string event;                  // the payload's event, default_hook_event when none
    bool event_usable = true;           // false: hook_event_name is there but not a string
};

// Decides the subject of a hook from its payload and VESK_SESSION_ID (`env_session`, may be
// null), warning about what makes it act for nobody.
hook_subject subject_of(const hook_payload& payload, const char* env_session, const warn_fn& warn);

} // namespace vesk
