/*
 * Records the size and modification time of every entry it can reach under a root, and reports how
 * two such records differ. File contents are never read. Filesystem errors end a listing early
 * instead of throwing, so a missing folder gives an empty result.
 */
#include "home_snapshot.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace hook_chain::contract {

home_snapshot snapshot(const fs::path& root) {
    home_snapshot files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat info {};
        // `lstat` describes a symbolic link itself, not its target. An entry that vanished since
        // it was listed is skipped.
        if (::lstat(it->path().c_str(), &info) != 0) {
            continue;
        }
        // Folders are recorded too, so a file added inside one can also show its folder as
        // changed. The text is only compared for equality; the nanoseconds have no leading zeros.
        files[it->path().lexically_relative(root).string()] =
            std::to_string(info.st_size) + " bytes, modified " +
            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    return files;
}

std::string changes(const home_snapshot& before, const home_snapshot& after) {
    std::string text;
    for (const auto& [path, state] : after) {
        const auto was = before.find(path);
        if (was == before.end()) {
            text += "\n    new: " + path;
        } else if (was->second != state) {
            text += "\n    changed: " + path;
        }
    }
    // Removed paths need a second pass, as the first sees only what exists afterwards.
    for (const auto& [path, state] : before) {
        if (!after.contains(path)) {
            text += "\n    removed: " + path;
        }
    }
    return text;
}

std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace hook_chain::contract
