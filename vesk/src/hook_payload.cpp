#include "hook_payload.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

bool is_blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key,
                                         const warn_fn& warn) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::nullopt;
    }
    if (!it->is_string()) {
        warn(std::string("ignoring hook payload member ") + key + ": not a string");
        return std::nullopt;
    }
    return it->get<std::string>();
}

bool usable_session(std::string_view id) {
    if (id.empty() || id.size() > 256) {
        return false;
    }
    return std::none_of(id.begin(), id.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

} // namespace

hook_payload parse_hook_payload(std::string_view text, const warn_fn& warn) {
    if (is_blank(text)) {
        return {};
    }
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        warn("hook payload is not JSON; using VESK_SESSION_ID");
        return {};
    }
    if (!json.is_object()) {
        warn("hook payload is not a JSON object; using VESK_SESSION_ID");
        return {};
    }
    return {string_member(json, "session_id", warn), string_member(json, "hook_event_name", warn)};
}

std::optional<std::string> choose_session(const hook_payload& payload, const char* env_session,
                                          const warn_fn& warn) {
    if (payload.session_id) {
        if (usable_session(*payload.session_id)) {
            return payload.session_id;
        }
        warn("ignoring unusable session_id in hook payload");
    }
    if (env_session != nullptr && *env_session != '\0') {
        if (usable_session(env_session)) {
            return std::string(env_session);
        }
        warn("ignoring unusable VESK_SESSION_ID");
    }
    return std::nullopt;
}

} // namespace vesk
