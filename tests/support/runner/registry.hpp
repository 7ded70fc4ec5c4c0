// The case registry: what a suite hands the runner. A case is a function that returns when it
// passes and throws when it fails; flags turn its result around. Throws nothing.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace hook_chain {

struct case_flags {
    bool ignored = false;
    bool should_fail = false;
};

// A named case: a function that returns when the case passes and throws when it fails.
// `promise` is the stable name, in CONTRACT.md, of the promise the case proves.
struct test_case {
    std::string_view name;
    void (*run)();
    case_flags flags{};
    std::string_view promise{};
};

// A registry lists its cases sorted by name: the order of the listing and of a run on one
// thread. Meant for a static_assert beside each registry.
constexpr bool sorted_by_name(std::span<const test_case> cases) {
    return std::is_sorted(cases.begin(), cases.end(),
                          [](const test_case& a, const test_case& b) { return a.name < b.name; });
}

} // namespace hook_chain
