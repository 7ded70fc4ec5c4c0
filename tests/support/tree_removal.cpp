#include "tree_removal.hpp"

#include "fd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

// What removal needs to know of an entry, read without following a link.
struct entry_info {
    int error = 0; // errno when it could not be looked at
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t mount = 0; // the mount it is on (the device on kernels before 5.8)
    bool mount_root = false;
};

entry_info look_at(int dir, const char* name) {
    struct statx info {};
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
    entry_info entry;
    if (::statx(dir, name, flags, STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &info) != 0) {
        entry.error = errno;
        return entry;
    }
    entry.mode = info.stx_mode;
    entry.dev = ::makedev(info.stx_dev_major, info.stx_dev_minor);
    entry.ino = info.stx_ino;
    entry.mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : entry.dev;
    entry.mount_root = (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return entry;
}

bool same_file(const entry_info& a, const entry_info& b) {
    return a.dev == b.dev && a.ino == b.ino;
}

std::string proc_fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Reads the whole of a small file; empty when it cannot.
std::string read_small_file(const char* path) {
    std::string text;
    const unique_fd fd(retry_on_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    char buffer[8192];
    for (ssize_t n;
         fd && (n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); })) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// A mount point as /proc/self/mountinfo writes it: space, tab, line feed and backslash as
// three octal digits.
std::string unescape_mount_point(std::string_view text) {
    std::string path;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const auto digit = [&](std::size_t at) { return text[at] - '0'; };
            path += static_cast<char>(digit(i + 1) * 64 + digit(i + 2) * 8 + digit(i + 3));
            i += 3;
        } else {
            path += text[i];
        }
    }
    return path;
}

// The mount points at and below `root` in this process's view, deepest first.
std::vector<fs::path> mount_points_below(const fs::path& root) {
    std::vector<fs::path> points;
    const std::string prefix = root.string() + "/";
    for (const mount_entry& mount : mount_table()) {
        if (mount.point == root.string() || mount.point.starts_with(prefix)) {
            points.emplace_back(mount.point);
        }
    }
    std::sort(points.begin(), points.end(), [](const fs::path& a, const fs::path& b) {
        return a.native().size() > b.native().size();
    });
    // A mount point over which several mounts are stacked is listed once for each.
    return points;
}

// Opens `relative`, a path below the folder `base`, one component at a time and never through a
// link, as an O_PATH descriptor of what it names (the root of a mount over it, if any).
unique_fd open_beneath(int base, const fs::path& relative) {
    unique_fd at(
        retry_on_eintr([&] { return ::openat(base, ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    for (const fs::path& part : relative) {
        if (!at || part.empty() || part == "." || part == "..") {
            return unique_fd();
        }
        at = unique_fd(retry_on_eintr(
            [&] { return ::openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    }
    return at;
}

// Detaches the mount whose root `fd` is: the descriptor names it exactly, whatever links a
// path to it would pass.
int detach(int fd) {
    return ::umount2(proc_fd_path(fd).c_str(), MNT_DETACH) == 0 ? 0 : errno;
}

std::string mount_text(const fs::path& point, int error) {
    if (error == 0) {
        return "mount point " + point.string() + ": detached, nothing below it removed";
    }
    return "mount point " + point.string() + ": cannot be detached (" + std::strerror(error) +
           "); it stays, with everything below it";
}

// Gives the owner read, write and search permission on the folder `name` in `parent`, through
// a descriptor opened without following a link: a folder without them can be neither listed
// nor emptied.
void grant_owner_access(int parent, const char* name) {
    const unique_fd path(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (path && ::fstat(path.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        ::chmod(proc_fd_path(path.get()).c_str(), (info.st_mode & 07777) | S_IRWXU);
    }
}

// The names in the folder open at `fd`, but . and ..; `error` set when the listing failed. Read
// straight from the descriptor: a listing of its own would take one more.
std::vector<std::string> names_in(int fd, int& error) {
    std::vector<std::string> names;
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        error = errno;
        return names;
    }
    alignas(8) char buffer[32768];
    for (;;) {
        const long n =
            retry_on_eintr([&] { return ::syscall(SYS_getdents64, fd, buffer, sizeof buffer); });
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            return names;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const std::string_view name(buffer + at + 19);
            if (name != "." && name != "..") {
                names.emplace_back(name);
            }
            at += length;
        }
    }
}

// A depth-first removal that holds one descriptor for the folder it is in and the names still
// to visit of each folder above it: neither the call stack nor the descriptor table grows with
// the depth of the tree. It climbs back through "..", checked against the folder it came from,
// so a folder moved away meanwhile stops the removal instead of leading it elsewhere.
class tree_walk {
public:
    explicit tree_walk(tree_removal& report) : report_(report) {}

    // At most two descriptors at a time, the folder it is in and the next: removal must go on
    // under the few a tool may have left the suite.
    void remove(const fs::path& root) {
        root_ = root;
        const fs::path parent_path = root.has_parent_path() ? root.parent_path() : ".";
        const std::string name = root.filename().string();
        {
            const unique_fd parent(retry_on_eintr(
                [&] { return ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
            if (!parent) {
                return note(errno, root);
            }
            const entry_info top = look_at(parent.get(), name.c_str());
            if (top.error == ENOENT) {
                return;
            }
            if (top.error != 0) {
                return note(top.error, root);
            }
            if (!S_ISDIR(top.mode)) {
                return remove_entry(parent.get(), name, root);
            }
            if (top.mount != look_at(parent.get(), "").mount || top.mount_root) {
                // Something is mounted over the folder itself: nothing of it is removed.
                return note(EBUSY, root);
            }
            mount_ = top.mount;
            dir_ = open_folder(parent.get(), name.c_str(), top);
            if (!dir_) {
                return note(errno, root);
            }
            enter(top, name);
        }
        walk();
        dir_.reset();
        levels_.clear();
        // The folder is empty now, and its path has no link on it that a tool could have put
        // there (sandboxes are made under a path without any).
        if (retry_on_eintr([&] { return ::rmdir(root.c_str()); }) == 0) {
            ++report_.entries;
        } else {
            note(errno, root);
        }
    }

private:
    struct level {
        std::string name;
        entry_info info;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    void note(int error, const fs::path& at) {
        if (!report_.error) {
            report_.error = std::error_code(error, std::generic_category());
            report_.failed_at = at;
        }
    }

    fs::path path_of(std::string_view name) const {
        fs::path path = root_;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            path /= levels_[i].name;
        }
        return name.empty() ? path : path / name;
    }

    unique_fd open_folder(int parent, const char* name, const entry_info& seen) {
        const auto open = [&] {
            return unique_fd(retry_on_eintr([&] {
                return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }));
        };
        unique_fd dir = open();
        if (!dir && errno == EACCES) {
            grant_owner_access(parent, name);
            dir = open();
        }
        if (!dir) {
            return dir;
        }
        const entry_info opened = look_at(dir.get(), "");
        if (!same_file(opened, seen) || opened.mount != mount_) {
            errno = EAGAIN; // replaced between the look and the opening
            return unique_fd();
        }
        if ((opened.mode & S_IRWXU) != S_IRWXU) {
            ::fchmod(dir.get(), (opened.mode & 07777) | S_IRWXU);
        }
        return dir;
    }

    void enter(const entry_info& info, std::string name) {
        int error = 0;
        std::vector<std::string> names = names_in(dir_.get(), error);
        if (error != 0) {
            note(error, path_of(name));
        }
        levels_.push_back({std::move(name), info, std::move(names)});
    }

    // A mount point inside the tree is detached where the system allows it, never entered.
    bool is_mount(int dir, const std::string& name, entry_info& info) {
        const auto mounted = [&] { return info.mount != mount_ || info.mount_root; };
        for (int tries = 0; tries < 8 && mounted(); ++tries) {
            const unique_fd fd(retry_on_eintr(
                [&] { return ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
            const int error = fd ? detach(fd.get()) : errno;
            report_.mounts.push_back(mount_text(path_of(name), error));
            if (error != 0) {
                break;
            }
            info = look_at(dir, name.c_str());
        }
        if (mounted()) {
            note(EBUSY, path_of(name));
        }
        return mounted();
    }

    void remove_entry(int dir, const std::string& name, const fs::path& path) {
        if (retry_on_eintr([&] { return ::unlinkat(dir, name.c_str(), 0); }) == 0) {
            ++report_.entries;
        } else if (errno != ENOENT) {
            note(errno, path);
        }
    }

    void walk() {
        while (!levels_.empty()) {
            level& here = levels_.back();
            if (here.next < here.names.size()) {
                const std::string name = std::move(here.names[here.next++]);
                visit(name);
                continue;
            }
            if (levels_.size() == 1) {
                return;
            }
            if (!climb()) {
                return;
            }
        }
    }

    void visit(const std::string& name) {
        entry_info info = look_at(dir_.get(), name.c_str());
        if (info.error == ENOENT) {
            return;
        }
        if (info.error != 0) {
            return note(info.error, path_of(name));
        }
        if (is_mount(dir_.get(), name, info)) {
            return;
        }
        if (!S_ISDIR(info.mode)) {
            return remove_entry(dir_.get(), name, path_of(name));
        }
        unique_fd child = open_folder(dir_.get(), name.c_str(), info);
        if (!child) {
            return note(errno, path_of(name));
        }
        dir_ = std::move(child);
        enter(info, name);
    }

    // Back to the folder above, and the one just emptied removed from it.
    bool climb() {
        unique_fd up(retry_on_eintr(
            [&] { return ::openat(dir_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        const level done = std::move(levels_.back());
        levels_.pop_back();
        if (!up || !same_file(look_at(up.get(), ""), levels_.back().info)) {
            note(up ? ESTALE : errno, path_of(done.name));
            return false;
        }
        dir_ = std::move(up);
        if (retry_on_eintr(
                [&] { return ::unlinkat(dir_.get(), done.name.c_str(), AT_REMOVEDIR); }) == 0) {
            ++report_.entries;
        } else if (errno != ENOENT) {
            note(errno, path_of(done.name));
        }
        return true;
    }

    tree_removal& report_;
    fs::path root_;
    std::uint64_t mount_ = 0;
    unique_fd dir_;
    std::vector<level> levels_;
};

} // namespace

std::vector<mount_entry> mount_table() {
    std::vector<mount_entry> mounts;
    const std::string table = read_small_file("/proc/self/mountinfo");
    for (std::size_t start = 0; start < table.size();) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) {
            end = table.size();
        }
        // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE OPTIONS"
        std::vector<std::string_view> fields;
        const std::string_view line(table.data() + start, end - start);
        for (std::size_t at = 0; at < line.size();) {
            const std::size_t space = std::min(line.find(' ', at), line.size());
            fields.push_back(line.substr(at, space - at));
            at = space + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() >= 5 && dash != fields.end() && dash + 1 != fields.end()) {
            mounts.push_back({unescape_mount_point(fields[4]), unescape_mount_point(fields[3]),
                              std::string(*(dash + 1))});
        }
        start = end + 1;
    }
    return mounts;
}

std::vector<std::string> detach_mounts_below(const fs::path& root) noexcept {
    std::vector<std::string> found;
    try {
        const fs::path parent_path = root.has_parent_path() ? root.parent_path() : ".";
        const unique_fd parent(retry_on_eintr(
            [&] { return ::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
        for (const fs::path& point : mount_points_below(root)) {
            // Reached one component at a time, never through a link, so that what is detached
            // is the mount inside the tree and no other.
            const unique_fd fd =
                parent ? open_beneath(parent.get(), point.lexically_relative(parent_path))
                       : unique_fd();
            found.push_back(mount_text(point, fd ? detach(fd.get()) : ELOOP));
        }
    } catch (...) {
        // Out of memory: the removal below still never enters a mount.
    }
    return found;
}

tree_removal remove_tree(const fs::path& root) noexcept {
    tree_removal report;
    const auto started = clock::now();
    try {
        report.mounts = detach_mounts_below(root);
        tree_walk(report).remove(root);
    } catch (...) {
        if (!report.error) {
            report.error = std::make_error_code(std::errc::not_enough_memory);
            report.failed_at = root;
        }
    }
    report.took = clock::now() - started;
    return report;
}

} // namespace hook_chain
