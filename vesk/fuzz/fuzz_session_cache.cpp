// libFuzzer target: any session cache file must parse without crashing, and what the tool
// writes back must read as the same map; any session and agent ids, even bytes that are not
// UTF-8, must still make a cache file that reads as a JSON object. The one-entry lookup must
// agree with the parsed map for every session in it and for one that is not.
#include "cache_format.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property violated: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto cache = vesk::parse_session_cache(text)) {
        const auto again = vesk::parse_session_cache(vesk::format_session_cache(*cache));
        require(again && *again == *cache, "cache does not survive a rewrite");
        for (const auto& [session, agent] : *cache) {
            const auto found = vesk::lookup_session_cache(text, session);
            require(!found.corrupt && found.agent == agent, "lookup disagrees with the map");
        }
        const auto missing = vesk::lookup_session_cache(text, "\x01not-a-key");
        require(!missing.corrupt && (missing.agent.has_value() == cache->contains("\x01not-a-key")),
                "lookup of a missing session disagrees with the map");
    } else {
        require(vesk::lookup_session_cache(text, "s").corrupt, "lookup accepts a corrupt cache");
    }

    // The bytes read as alternating session and agent ids, split at NUL.
    vesk::session_map arbitrary;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string session(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        end = rest.find('\0');
        std::string agent(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        arbitrary.insert_or_assign(std::move(session), std::move(agent));
    }
    const auto written = vesk::parse_session_cache(vesk::format_session_cache(arbitrary));
    require(written.has_value(), "written cache is not a JSON object");
    require(written->size() <= arbitrary.size(), "written cache gained entries");
    return 0;
}
