#include "cache_format.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vesk {
namespace {

// The text between a quote at `pos` and the next quote, when every byte in between is printable
// ASCII other than a backslash: then the JSON string's value is those very bytes. Advances `pos`
// past the closing quote.
std::optional<std::string_view> plain_string(std::string_view text, std::size_t& pos) {
    if (pos >= text.size() || text[pos] != '"') {
        return std::nullopt;
    }
    const std::size_t start = ++pos;
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            return text.substr(start, pos++ - start);
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Walks the cache as this tool writes it, `{"session":"agent",...}` with plain strings and no
// whitespace, calling `on_entry(key, value)` for each member in order. Read by hand, since that
// is exact for this form and many times cheaper than the general parser; false hands anything
// else (escapes, non-ASCII, spaces, other values) to it.
template <typename OnEntry> bool walk_plain_cache(std::string_view text, OnEntry on_entry) {
    if (text == "{}") {
        return true;
    }
    if (!text.starts_with('{')) {
        return false;
    }
    std::size_t pos = 1;
    for (;;) {
        auto key = plain_string(text, pos);
        if (!key || pos >= text.size() || text[pos] != ':') {
            return false;
        }
        auto value = plain_string(text, ++pos);
        if (!value || pos >= text.size()) {
            return false;
        }
        on_entry(*key, *value);
        const char next = text[pos++];
        if (next == '}') {
            return pos == text.size();
        }
        if (next != ',') {
            return false;
        }
    }
}

// One session's agent from the cache as this tool writes it, without building the map; the
// last of duplicate keys wins, as in the parsed map.
bool lookup_plain_cache(std::string_view text, std::string_view session,
                        std::optional<std::string>& agent) {
    return walk_plain_cache(text, [&](std::string_view key, std::string_view value) {
        if (key == session) {
            agent.emplace(value);
        }
    });
}

// The cache as this tool writes it, parsed by hand into `out` (the last of duplicate keys wins,
// as in the general parser); false hands anything else to the general parser.
bool parse_plain_cache(std::string_view text, session_map& out) {
    out.clear();
    // This tool writes the entries in key order, so each one goes at the end: the hint makes an
    // insert constant time instead of a search of the map. Other orders still insert right.
    return walk_plain_cache(text, [&](std::string_view key, std::string_view value) {
        out.insert_or_assign(out.end(), std::string(key), std::string(value));
    });
}

// nlohmann SAX events for one session's entry in a cache object: values nested deeper than the
// top object are skipped, and a non-string value drops the entry as parse_session_cache does.
class cache_entry_finder {
public:
    using json = nlohmann::json;

    explicit cache_entry_finder(std::string_view session) : session_(session) {}

    bool null() { return value(nullptr); }
    bool boolean(bool) { return value(nullptr); }
    bool number_integer(json::number_integer_t) { return value(nullptr); }
    bool number_unsigned(json::number_unsigned_t) { return value(nullptr); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(nullptr); }
    bool binary(json::binary_t&) { return value(nullptr); }
    bool string(json::string_t& text) { return value(&text); }
    bool start_object(std::size_t) {
        top_is_object = top_is_object || depth_ == 0;
        value(nullptr);
        ++depth_;
        return true;
    }
    bool start_array(std::size_t) {
        value(nullptr);
        ++depth_;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            matched_ = name == session_;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool top_is_object = false;
    std::optional<std::string> agent;

private:
    // A top-level value under the session's key replaces whatever an earlier duplicate said.
    bool value(json::string_t* text) {
        if (depth_ == 1 && matched_) {
            if (text != nullptr) {
                agent = std::move(*text);
            } else {
                agent.reset();
            }
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::string_view session_;
    int depth_ = 0;
    bool matched_ = false;
};

} // namespace

std::optional<session_map> parse_session_cache(std::string_view text) {
    if (session_map plain; parse_plain_cache(text, plain)) {
        return plain;
    }
    auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    session_map cache;
    for (const auto& [session, agent] : json.items()) {
        if (agent.is_string()) {
            cache.emplace(session, agent.get<std::string>());
        }
    }
    return cache;
}

cache_lookup lookup_session_cache(std::string_view text, std::string_view session) {
    cache_lookup found;
    if (lookup_plain_cache(text, session, found.agent)) {
        return found;
    }
    cache_entry_finder finder(session);
    const bool parsed = nlohmann::json::sax_parse(text, &finder);
    if (!parsed || !finder.top_is_object) {
        return {.corrupt = true, .agent = std::nullopt};
    }
    return {.corrupt = false, .agent = std::move(finder.agent)};
}

std::string format_session_cache(const session_map& cache) {
    // The general encoder writes exactly this for plain strings; by hand it is many times cheaper
    // for a cache of a thousand entries, rewritten after every scan.
    auto plain = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    };
    if (std::all_of(cache.begin(), cache.end(),
                    [&](const auto& entry) { return plain(entry.first) && plain(entry.second); })) {
        std::string text = "{";
        for (const auto& [session, agent] : cache) {
            if (text.size() > 1) {
                text += ',';
            }
            text += '"';
            text += session;
            text += "\":\"";
            text += agent;
            text += '"';
        }
        text += '}';
        return text;
    }
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [session, agent] : cache) {
        json[session] = agent;
    }
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace vesk
