// The one factor every hang guard of the self-tests is multiplied by: HOOK_CHAIN_TIME_SCALE, a
// whole number from 1 (the default) to 100, which a slow or crowded machine raises. CMake gives
// every test the value the build was configured with, and scales CTest's own limits by it.
// A guard only stops a test that would otherwise hang; no verdict depends on one. Throws
// std::invalid_argument when the variable holds anything else.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain::selftest {

inline int time_scale() {
    static const int scale = [] {
        const char* text = std::getenv("HOOK_CHAIN_TIME_SCALE");
        if (text == nullptr || *text == '\0') {
            return 1;
        }
        const std::string_view word(text);
        int value = 0;
        const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (error != std::errc() || end != word.data() + word.size() || value < 1 || value > 100) {
            throw std::invalid_argument("HOOK_CHAIN_TIME_SCALE: \"" + std::string(word) +
                                        "\" is not a whole number from 1 to 100");
        }
        return value;
    }();
    return scale;
}

// `guard` on this machine: multiplied by the shared factor.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> guard) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(guard) * time_scale();
}

// `args` for a run of the suite, with the suite's default limits (--timeout 30, --case-timeout
// 120) given scaled by the factor when it is above 1 and `args` does not set them: a slow
// machine or a sanitizer build then judges the tool, not the clock.
inline std::vector<std::string> with_scaled_limits(std::vector<std::string> args) {
    if (time_scale() == 1) {
        return args;
    }
    const std::pair<const char*, int> limits[] = {{"--timeout", 30}, {"--case-timeout", 120}};
    for (const auto& [option, seconds] : limits) {
        if (std::find(args.begin(), args.end(), option) == args.end()) {
            args.insert(args.end(), {option, std::to_string(seconds * time_scale())});
        }
    }
    return args;
}

} // namespace hook_chain::selftest
