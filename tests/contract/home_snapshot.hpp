// The files of a sandbox home as a case compares them before and after a tool run, to see what
// the run wrote, changed or removed. Entries that cannot be read are left out. Throws only
// std::bad_alloc.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace hook_chain::contract {

// Each path below `root`, relative to it, with its size and modification time.
using home_snapshot = std::map<std::string, std::string>;
home_snapshot snapshot(const std::filesystem::path& root);

// "\n    new: PATH", "changed: PATH" and "removed: PATH" lines, one per difference; empty when
// there is none.
std::string changes(const home_snapshot& before, const home_snapshot& after);

// The names in a folder, sorted; empty when it is gone.
std::vector<std::string> entries_of(const std::filesystem::path& folder);

} // namespace hook_chain::contract
