#include "hook_payload.hpp"

#include "fd.hpp"
#include "homes.hpp"
#include "hook_output.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <poll.h>
#include <system_error>
#include <unistd.h>

namespace vesk {
namespace {

constexpr std::size_t read_block = 64 * 1024;

json_members_reader payload_reader() {
    return json_members_reader({"session_id", "hook_event_name"},
                               json_members_reader::bad_bytes::malformed);
}

hook_payload payload_from(json_members_reader& reader, json_shape shape) {
    hook_payload payload;
    switch (shape) {
    case json_shape::blank:
        return payload;
    case json_shape::object:
        payload.state = hook_payload::status::object;
        payload.session = reader.member(0);
        payload.event = reader.member(1);
        return payload;
    case json_shape::other:
        payload.state = hook_payload::status::unreadable;
        payload.problem = "it is JSON but not an object";
        return payload;
    case json_shape::malformed:
        payload.state = hook_payload::status::unreadable;
        payload.problem = "it is not JSON: " + reader.problem();
        return payload;
    }
    return payload;
}

// Reads what is there; 0 at the end of the input. Waits for a descriptor the host left
// non-blocking, as the output side does.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, size); });
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EAGAIN) { // EWOULDBLOCK has the same value on Linux
            pollfd p{fd, POLLIN, 0};
            if (retry_on_eintr([&] { return ::poll(&p, 1, -1); }) >= 0) {
                continue;
            }
        }
        if (errno == EBADF) {
            return 0; // a host that gave no input at all
        }
        throw std::system_error(errno, std::generic_category(), "cannot read standard input");
    }
}

} // namespace

hook_payload parse_hook_payload(std::string_view text) {
    auto reader = payload_reader();
    return payload_from(reader, read_json_members(reader, text));
}

hook_payload read_hook_payload(int fd) {
    auto reader = payload_reader();
    // Not zero-filled: a hook usually gets a few hundred bytes.
    const std::unique_ptr<char[]> buffer(new char[read_block]);
    bool reading = true;
    for (std::size_t n; (n = read_some(fd, buffer.get(), read_block)) > 0;) {
        // Once the text is known to be malformed the rest is read and dropped: a host must
        // never block writing a payload the tool gave up on.
        if (reading) {
            reading = reader.feed(std::string_view(buffer.get(), n));
        }
    }
    return payload_from(reader, reader.finish());
}

hook_subject subject_of(const hook_payload& payload, const char* env_session, const warn_fn& warn) {
    hook_subject subject;
    subject.event = std::string(default_hook_event);
    if (payload.state == hook_payload::status::unreadable) {
        warn("ignoring the hook: its payload cannot be read (" + payload.problem + ")");
        return subject;
    }
    const json_member& session = payload.session;
    if (session.type == json_member::kind::absent) {
        if (env_session != nullptr && *env_session != '\0') {
            if (usable_session(env_session)) {
                subject.session = std::string(env_session);
            } else {
                warn("ignoring VESK_SESSION_ID: not a usable session id (1 to 256 bytes without "
                     "control characters)");
            }
        }
    } else if (session.type == json_member::kind::string && !session.cut &&
               usable_session(session.value)) {
        subject.session = session.value;
    } else {
        // The payload names a session, only not one the tool can use: the environment's is
        // another conversation's, never a stand-in.
        warn(std::string("ignoring the hook: the payload's session_id is ") +
             (session.type == json_member::kind::string
                  ? "not a usable session id (1 to 256 bytes without control characters)"
                  : "not a string"));
        return subject;
    }
    if (payload.event.type == json_member::kind::string) {
        subject.event = payload.event.value;
    } else if (payload.event.type == json_member::kind::other) {
        subject.event_usable = false;
    }
    return subject;
}

} // namespace vesk
