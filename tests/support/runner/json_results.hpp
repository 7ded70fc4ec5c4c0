// The results of a run as one JSON document for programs (--json), a pure function of the
// outcomes; RESULTS.md and results.schema.json describe it. Valid JSON whatever the tool
// printed: bytes that are not UTF-8 keep a text with U+FFFD and their exact value in base64.
// Throws nothing but std::bad_alloc.
#pragma once

#include "options.hpp"
#include "outcome.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hook_chain {

// What the document says about the run as a whole.
struct json_run {
    std::string_view suite_name;
    std::string version; // the suite's
    std::string tool;
    std::uint64_t seed = 0;
    bool shuffle = false;
    const runner_options* options = nullptr;
    std::string host;
    std::string started; // ISO 8601 in UTC
    std::chrono::steady_clock::duration total{};
    int exit_status = 0;
    bool interrupted = false;
};

std::string json_results(const std::vector<case_outcome>& outcomes, const json_run& run);

// `bytes` in base64 (RFC 4648, padded).
std::string base64(std::string_view bytes);

} // namespace hook_chain
