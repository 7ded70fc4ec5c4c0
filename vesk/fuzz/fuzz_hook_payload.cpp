// libFuzzer target: whatever the host writes to a hook's standard input, and whatever an inbox
// file or a registration holds, must be read without crashing, the same whatever pieces it
// arrives in, yield only a usable session id (and none from a payload that cannot be read), and
// come back out as one line of JSON whose messages no body can break out of.
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"
#include "perch_scan.hpp"
#include "utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string_view::npos;
         pos = text.find(part, pos + 1)) {
        ++n;
    }
    return n;
}

bool valid_utf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> warnings;
    const vesk::warn_fn warn = [&](std::string_view m) { warnings.emplace_back(m); };

    const auto payload = vesk::parse_hook_payload(text);
    // Read in pieces of any size, the text says the same.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        vesk::json_members_reader reader({"session_id", "hook_event_name"},
                                         vesk::json_members_reader::bad_bytes::malformed);
        for (std::size_t at = 0; at < text.size(); at += piece) {
            reader.feed(std::string_view(text).substr(at, piece));
        }
        const auto shape = reader.finish();
        require((shape == vesk::json_shape::object) ==
                    (payload.state == vesk::hook_payload::status::object),
                "the pieces change what the payload is");
        if (shape == vesk::json_shape::object) {
            require(reader.member(0).type == payload.session.type &&
                        reader.member(0).value == payload.session.value &&
                        reader.member(1).value == payload.event.value,
                    "the pieces change a member");
        }
    }
    for (const auto* member : {&payload.session, &payload.event}) {
        require(vesk::is_utf8(member->value) && member->value.size() <= 4096,
                "a member's text is not bounded UTF-8");
    }
    const auto subject = vesk::subject_of(payload, "from-env", warn);
    if (payload.state == vesk::hook_payload::status::unreadable) {
        require(!subject.session, "an unreadable payload names a session");
    }
    if (subject.session) {
        require(*subject.session == "from-env"
                    ? payload.session.type == vesk::json_member::kind::absent
                    : *subject.session == payload.session.value,
                "session neither the payload's nor, without one, the environment's");
        require(!subject.session->empty() && subject.session->size() <= 256, "session length");
        for (char c : *subject.session) {
            auto u = static_cast<unsigned char>(c);
            require(u >= 0x20 && u != 0x7f, "control character in session");
        }
    }
    bool readable = false;
    const auto registered = vesk::registration_session(text, readable);
    require(readable || registered.type == vesk::json_member::kind::absent,
            "an unreadable registration carries a session");

    const auto inbox = vesk::parse_inbox_message(text);
    require(inbox.sender.find('\n') == std::string::npos && !inbox.sender.empty(),
            "inbox sender spans lines or is empty");
    require(std::string_view(text).ends_with(inbox.body), "inbox body is not the file's tail");

    // The fuzz text as sender, body and event at once: the line must stay one valid JSON line
    // holding exactly one message element.
    const std::vector<vesk::message> messages{{inbox.sender, text}};
    const auto event = payload.event.type == vesk::json_member::kind::string
                           ? payload.event.value
                           : std::string(vesk::default_hook_event);
    const auto line = vesk::render_hook_output(event, messages);
    require(line.ends_with('\n') && count(line, "\n") == 1, "output is not one line");
    const auto json = nlohmann::json::parse(line, nullptr, false);
    require(json.is_object(), "output is not JSON");
    const auto context = json["hookSpecificOutput"]["additionalContext"].get<std::string>();
    require(context.starts_with("<vesk_messages><message from=\"") &&
                context.ends_with("</message></vesk_messages>"),
            "wrapper broken");
    require(count(context, "<message ") == 1 && count(context, "</message>") == 1,
            "a body forged or closed a message");
    require(count(context, "\">") == 1, "a sender escaped its attribute");
    if (valid_utf8(text)) {
        require(context.find(vesk::xml_text(text)) != std::string::npos, "body altered");
    }
    return 0;
}
