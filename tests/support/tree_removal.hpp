// Removing a folder that a tool had in its hands: whatever it left there (read-only folders,
// links out, trees tens of thousands of levels deep, mounts of folders from elsewhere), the
// removal stays on the folder's own file system and mount, follows no link, keeps no more than
// a few descriptors open and no recursion on the call stack. Reads /proc/self/mountinfo.
// Throws nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace hook_chain {

struct tree_removal {
    // The first failure, and the path it names; no error when the whole tree is gone.
    std::error_code error;
    std::filesystem::path failed_at;
    // Each mount point found in the tree, by path, with what became of it: "detached, nothing
    // below it removed", or why it stays. Nothing below a mount point is ever removed.
    std::vector<std::string> mounts;
    std::size_t entries = 0; // removed
    std::chrono::steady_clock::duration took{};
};

// Removes `root` and everything below it. A folder without write or search permission for its
// owner is given it first (never through a link); a mount point found below `root`, or `root`
// itself mounted over, is detached where the system allows it, and otherwise left with what is
// below it.
tree_removal remove_tree(const std::filesystem::path& root) noexcept;

// One line of /proc/self/mountinfo: where a file system is mounted, the folder of it shown
// there, and its type.
struct mount_entry {
    std::string point;
    std::string root;
    std::string type;
};

// The mounts in this process's view, in the order the kernel lists them; empty when it cannot
// tell.
std::vector<mount_entry> mount_table();

// Detaches the mounts at and below `root` without removing anything, so that a folder kept for
// inspection holds nothing of another file system that a later `rm -rf` would reach. Returns
// what it found, as tree_removal::mounts.
std::vector<std::string> detach_mounts_below(const std::filesystem::path& root) noexcept;

} // namespace hook_chain
