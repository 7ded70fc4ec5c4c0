// libFuzzer target: whatever the host writes to a hook's standard input, and whatever an inbox
// file holds, must parse without crashing, yield only a usable session id, and come back out as
// one line of JSON whose messages no body can break out of.
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"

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

    const auto payload = vesk::parse_hook_payload(text, warn);
    const auto session = vesk::choose_session(payload, nullptr, warn);
    if (session) {
        require(payload.session_id && *session == *payload.session_id, "session not from payload");
        require(!session->empty() && session->size() <= 256, "session length");
        for (char c : *session) {
            auto u = static_cast<unsigned char>(c);
            require(u >= 0x20 && u != 0x7f, "control character in session");
        }
    }
    const auto env_session = vesk::choose_session({}, text.c_str(), warn);
    require(!env_session || env_session->size() <= 256, "environment session length");

    const auto inbox = vesk::parse_inbox_message(text);
    require(inbox.sender.find('\n') == std::string::npos && !inbox.sender.empty(),
            "inbox sender spans lines or is empty");
    require(std::string_view(text).ends_with(inbox.body), "inbox body is not the file's tail");

    // The fuzz text as sender, body and event at once: the line must stay one valid JSON line
    // holding exactly one message element.
    const std::vector<vesk::message> messages{{inbox.sender, text}};
    const auto event = payload.event.value_or(std::string(vesk::default_hook_event));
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
        require(context.find(vesk::xml_escape(text)) != std::string::npos, "body altered");
    }
    return 0;
}
