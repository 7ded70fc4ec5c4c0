// The expectations file an implementer keeps beside their tool: the cases it is known to fail,
// one per line (`<case>  <reason>`, `#` comments, blank lines), read by --expect and written by
// --write-expect. A case of another suite is named `<suite>.<case>`, so both suites can share
// one file. Reading reports the first fault with its line; nothing here throws but
// std::bad_alloc.
#pragma once

#include "outcome.hpp"
#include "registry.hpp"

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hook_chain {

struct expectations {
    // This suite's lines, in the file's order.
    std::vector<expectation> entries;
    // Lines that name another suite's cases, as they were: --write-expect keeps them.
    std::vector<std::string> other_suites;

    // The line naming the case `name`, or null.
    const expectation* find(std::string_view name) const noexcept;
};

// The file's text as the suite `suite` whose cases are `cases` reads it, or what is wrong with
// it: `<file>:<line>: ...` naming the first bad line and what to write instead.
std::variant<expectations, std::string> parse_expectations(std::string_view text,
                                                           std::string_view file,
                                                           std::string_view suite,
                                                           std::span<const test_case> cases);

// Reads and parses `file`; a file that cannot be read is a fault too.
std::variant<expectations, std::string> read_expectations(const std::string& file,
                                                          std::string_view suite,
                                                          std::span<const test_case> cases);

// The file --write-expect writes after a run: every case that failed (expected or not), as
// `<suite>.<case>`, with the reason its line had or the first line of its message; the lines of
// `previous` for cases the run did not judge, and other suites' lines, are kept.
std::string expectations_text(const std::vector<case_outcome>& schedule,
                              const expectations& previous, std::string_view suite,
                              std::string_view tool);

} // namespace hook_chain
