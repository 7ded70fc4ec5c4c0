// How much a run of the history case explored, counted from the histories and what each replay
// did, for the report of a passing run as much as of a failing one. It walks the model alone:
// no file, no process. Only std::bad_alloc is thrown.
#pragma once

#include "operation.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace hook_chain::history {

struct tally {
    std::size_t histories = 0;
    std::size_t steps = 0;     // operations that acted
    std::size_t tool_runs = 0; // deliveries and hooks among them
    std::size_t agents = 0;    // every history's agents, added up
    std::size_t added = 0;     // of them, those registered mid-history
    std::size_t late = 0;      // registrations the host's hooks ran ahead of
    std::size_t unfound = 0;   // hooks with a session no info.json carried yet
    tally& operator+=(const tally& other);
    friend bool operator==(const tally&, const tally&) = default;
};

// The tally of one history `h`, of which the operations marked in `acted` were replayed.
tally tally_of(const history& h, const std::vector<bool>& acted);

// "12 histories, 384 steps, 201 tool runs, 29 agents (5 registered mid-history), ...".
std::string describe(const tally& t);

} // namespace hook_chain::history
