/*
 * Wraps the Linux file calls so that callers mostly work by name inside a directory they already
 * hold open, which stays the same directory even if its path is renamed or replaced meanwhile.
 * Failures come out as std::system_error naming the path, while an absent file is usually an
 * ordinary result: an empty fd_guard, std::nullopt or false. Reads pass through open_regular or
 * open_without_links, whose fstat size then sets the first buffer of read_open_file. Files and
 * folders created as root are handed on through give_to_owner. replace_file swaps in whole
 * contents by rename, and directory_lock lets processes take turns on a directory through flock.
 */
#include "files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace vesk {
namespace {

[[noreturn]] void throw_errno(int err, std::string_view what, std::string_view file) {
    std::string message(what);
    message += ' ';
    message += file;
    throw std::system_error(err, std::generic_category(), message);
}

[[noreturn]] void throw_errno(int err, std::string_view what, const std::filesystem::path& file) {
    throw_errno(err, what, std::string_view(file.native()));
}

// A plain C string converts equally well to a path and to a string_view, so without this overload
// such calls would be ambiguous.
[[noreturn]] void throw_errno(int err, std::string_view what, const char* file) {
    throw_errno(err, what, std::string_view(file));
}

[[noreturn]] void throw_not_regular(std::string_view shown) {
    throw std::system_error(EINVAL, std::generic_category(),
                            "skipping " + std::string(shown) + ": not a regular file");
}

// Keeps writing until nothing is left, since write may take part of the data: of 10 bytes with 4
// accepted, the next call offers the other 6. A failure halfway leaves the earlier part written.
void write_all(int fd, std::string_view data, const std::filesystem::path& file) {
    while (!data.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, data.data(), data.size()); });
        if (n < 0) {
            throw_errno(errno, "cannot write", file);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

fd_guard open_directory(int parent, const char* name, const std::filesystem::path& shown,
                        bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow) {
        flags |= O_NOFOLLOW;
    }
    fd_guard fd(retry_on_eintr([&] { return ::openat(parent, name, flags); }));
    if (!fd) {
        // Saved first, because the fstatat below overwrites errno and the original cause is still
        // needed for the last throw.
        const int err = errno;
        // O_NOFOLLOW with O_DIRECTORY reports a link as "not a directory" on Linux.
        struct stat st {};
        if (!follow && (err == ELOOP || err == ENOTDIR) &&
            ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            throw_errno(ELOOP, "refusing to follow the symbolic link", shown);
        }
        throw_errno(err, "cannot open", shown);
    }
    return fd;
}

} // namespace

directory::directory(const std::filesystem::path& dir, bool follow)
    : path_(dir), fd_(open_directory(AT_FDCWD, dir.c_str(), dir, follow)) {}

// Opens `name` relative to the parent's descriptor and refuses a link there; the joined path
// serves for messages. The initialiser of fd_ reads path_, so path_ must stay declared before fd_.
directory::directory(const directory& parent, std::string_view name)
    : path_(parent.path_ / name),
      fd_(open_directory(parent.fd(), std::string(name).c_str(), path_, false)) {}

// Calls `visit` for each entry but "." and "..". The name points into the local buffer, so a
// visitor that keeps it must copy it. Visitors must not list this same object again: both listings
// would move one shared file offset. The type may be DT_UNKNOWN on file systems that do not record
// it.
void directory::each_entry(
    const std::function<void(std::string_view name, unsigned char type)>& visit) const {
    // Read straight from the directory's own descriptor: a DIR stream needs a copy of it and
    // four more system calls to set up and tear down, for every listing of every check.
    if (listed_ && ::lseek(fd(), 0, SEEK_SET) != 0) {
        throw_errno(errno, "cannot list", path_);
    }
    // Set before the first read, so that a listing cut short by an error or a throwing visitor is
    // also rewound next time.
    listed_ = true;
    alignas(dirent64) char buffer[32 * 1024];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::getdents64(fd(), buffer, sizeof buffer); });
        if (n < 0) {
            throw_errno(errno, "cannot list", path_);
        }
        if (n == 0) {
            return;
        }
        for (ssize_t at = 0; at < n;) {
            dirent64 entry{};
            // Records are packed by length, not by alignment: copy the fixed part out.
            std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
            const std::string_view name = buffer + at + offsetof(dirent64, d_name);
            // Advance before visiting; d_reclen covers the fixed part, the name and its padding,
            // and so leads to the next record.
            at += entry.d_reclen;
            if (name != "." && name != "..") {
                visit(name, entry.d_type);
            }
        }
    }
}

// Opens a regular file for reading and leaves its fstat result in `st` for the caller's size. A
// missing file gives an empty guard and leaves `st` untouched. O_NONBLOCK keeps the open of a FIFO
// without a writer from hanging, so that the type check below gets to refuse it.
fd_guard open_regular(int dir, const char* name, std::string_view shown, struct stat& st) {
    fd_guard fd(retry_on_eintr(
        [&] { return ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }));
    if (!fd) {
        if (errno == ENOENT) {
            return fd;
        }
        if (errno == ELOOP) {
            throw_errno(ELOOP, "refusing to follow the symbolic link", shown);
        }
        throw_errno(errno, "cannot open", shown);
    }
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno(errno, "cannot inspect", shown);
    }
    // Checked on the open descriptor rather than by name, so the file examined is the one that
    // will be read even if the name is reused meanwhile.
    if (!S_ISREG(st.st_mode)) {
        throw_not_regular(shown);
    }
    return fd;
}

// Opens `relative` below `dir`, first with openat2, where one call refuses links in every
// component, otherwise by opening the parent and then the file. An empty guard means absent, which
// includes a path whose supposed folder is something else (ENOTDIR).
fd_guard open_without_links(int dir, const std::string& relative, std::string_view shown,
                            struct stat& st) {
#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
    static bool unsupported = false;
    if (!unsupported) {
        // Zeroed because the kernel rejects a non-zero mode on an open that creates nothing.
        // O_NOFOLLOW covers the last component alone; RESOLVE_NO_SYMLINKS extends the refusal to
        // those before it.
        open_how how{};
        how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS;
        fd_guard fd(static_cast<int>(retry_on_eintr(
            [&] { return ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how); })));
        if (fd) {
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                throw_not_regular(shown);
            }
            return fd;
        }
        if (errno == ENOENT || errno == ENOTDIR) {
            return fd;
        }
        if (errno == ELOOP) {
            throw_errno(ELOOP, "refusing to follow a symbolic link to", shown);
        }
        // Kernels before 5.6 and some sandboxes lack the call; the two steps below do the same.
        if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL) {
            throw_errno(errno, "cannot open", shown);
        }
        // Remembered for the life of the process, so later calls go straight to the fallback
        // instead of repeating a call that is refused.
        unsupported = true;
    }
#endif
    const auto slash = relative.rfind('/');
    if (slash == std::string::npos) {
        return open_regular(dir, relative.c_str(), shown, st);
    }
    const fd_guard parent(retry_on_eintr([&] {
        return ::openat(dir, relative.substr(0, slash).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!parent) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return fd_guard();
        }
        throw_errno(errno, errno == ELOOP ? "refusing to follow a symbolic link to" : "cannot open",
                    shown);
    }
    // For "a/b.json" the slash is at 1, so the parent opened is "a" and the name passed here is
    // "b.json". The parent's descriptor may close on return; the opened file does not depend on
    // it.
    return open_regular(parent.get(), relative.c_str() + slash + 1, shown, st);
}

// std::nullopt means there is no such file, while an existing empty file gives an empty string.
// One larger than `limit` throws EFBIG.
std::optional<std::string> read_without_links(int dir, const std::string& relative,
                                              std::string_view shown, std::size_t limit) {
    struct stat st {};
    const auto fd = open_without_links(dir, relative, shown, st);
    if (!fd) {
        return std::nullopt;
    }
    return read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), limit, shown);
}

// Reads from the descriptor's current position to the end. `size` is what fstat reported and
// merely a starting guess: the file may have grown or shrunk since, so the limit is checked again
// on the bytes really read.
std::string read_open_file(int fd, std::size_t size, std::size_t limit, std::string_view shown) {
    auto too_large = [&] {
        throw std::system_error(EFBIG, std::generic_category(),
                                "cannot read " + std::string(shown) + " (larger than " +
                                    std::to_string(limit) + " bytes)");
    };
    if (size > limit) {
        too_large();
    }
    std::string content;
    // One read normally takes the whole file: room for its size and a byte more, which tells a
    // file that grew since fstat.
    std::size_t capacity = size + 1;
    content.resize(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == capacity) {
            if (used > limit) {
                too_large();
            }
            // Never grows past limit + 1: that one extra byte is enough to prove the file too
            // large. With a limit of 100 and a reported size of 40, the capacity goes 41, 82, 101,
            // and a 101st byte throws.
            capacity = std::min(capacity * 2, limit + 1);
            content.resize(capacity);
        }
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd, content.data() + used, capacity - used); });
        if (n < 0) {
            throw_errno(errno, "cannot read", shown);
        }
        used += static_cast<std::size_t>(n);
        // A short read that reached the size fstat reported is the end of a regular file.
        if (n == 0 || (used == size && used < capacity)) {
            break;
        }
    }
    if (used > limit) {
        too_large();
    }
    // Drops the spare byte, and more when the file turned out shorter than fstat said.
    content.resize(used);
    return content;
}

std::optional<std::string> read_file_at(const directory& dir, std::string_view name,
                                        std::size_t limit) {
    const auto shown = (dir / name).native();
    struct stat st {};
    const auto fd = open_regular(dir.fd(), std::string(name).c_str(), shown, st);
    if (!fd) {
        return std::nullopt;
    }
    return read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), limit, shown);
}

namespace {

// Gives `fd` to `uid`:`gid` when the tool runs as root and it belongs to someone else.
void give_to(int fd, uid_t uid, gid_t gid, std::string_view shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno(errno, "cannot inspect", shown);
    }
    // The common case, where owner and group already match, costs no change; a mismatch in either
    // one sets both.
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
        throw_errno(errno, "cannot give to the owner of its folder", shown);
    }
}

} // namespace

// Does nothing unless running as root, since an ordinary user's files already belong to that user.
// For root it copies the owner and group of the open folder, so that the folder's owner can still
// use what was created there.
void give_to_owner(const directory& dir, int fd, std::string_view shown) {
    if (::geteuid() != 0) {
        return;
    }
    struct stat owner {};
    if (::fstat(dir.fd(), &owner) != 0) {
        throw_errno(errno, "cannot inspect", dir.path());
    }
    give_to(fd, owner.st_uid, owner.st_gid, shown);
}

// An existing marker counts as success and keeps its content, as neither O_EXCL nor O_TRUNC is
// given. A symbolic link under that name is an error, and O_NONBLOCK makes a FIFO without a reader
// fail instead of hanging.
void create_marker_at(const directory& dir, std::string_view name) {
    const fd_guard fd(retry_on_eintr([&] {
        return ::openat(dir.fd(), std::string(name).c_str(),
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    }));
    if (!fd) {
        throw_errno(errno, "cannot create", dir / name);
    }
    give_to_owner(dir, fd.get(), (dir / name).native());
}

// Returns true when this call made the directory, and false when the name was already taken, by
// whatever kind of entry; what was there keeps its owner.
bool make_directory_at(const directory& dir, std::string_view name) {
    const std::string own(name);
    if (::mkdirat(dir.fd(), own.c_str(), 0777) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw_errno(errno, "cannot create", dir / name);
    }
    // mkdirat returns no descriptor, so the new directory is opened to change its owner through
    // it; O_NOFOLLOW refuses a link put there in between.
    const fd_guard fd(retry_on_eintr([&] {
        return ::openat(dir.fd(), own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!fd) {
        throw_errno(errno, "cannot open", dir / name);
    }
    give_to_owner(dir, fd.get(), (dir / name).native());
    return true;
}

// Appends `text`, creating the file when missing, and returns once fdatasync has reported the data
// written out. O_APPEND places each write at the current end, even when another process has
// appended since the open. A throw may leave part of the text in the file.
void append_durably_at(const directory& dir, std::string_view name, std::string_view text) {
    const auto shown = dir / name;
    fd_guard fd(retry_on_eintr([&] {
        return ::openat(dir.fd(), std::string(name).c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    }));
    if (!fd) {
        throw_errno(errno, "cannot open", shown);
    }
    give_to_owner(dir, fd.get(), shown.native());
    write_all(fd.get(), text, shown);
    // close runs just when the sync succeeded; otherwise the guard closes the descriptor while the
    // exception unwinds.
    if (::fdatasync(fd.get()) != 0 || fd.close() != 0) {
        throw_errno(errno, "cannot write", shown);
    }
}

// Returns whether there was something to remove, so a second removal gives false rather than an
// error.
bool remove_marker_at(const directory& dir, std::string_view name) {
    const std::string own(name);
    if (::unlinkat(dir.fd(), own.c_str(), 0) == 0) {
        return true;
    }
    const int err = errno;
    // A read-only file system refuses before it looks: a marker that is not there is no failure.
    struct stat st {};
    if (err == ENOENT ||
        ((err == EROFS || err == EACCES || err == EPERM) &&
         ::fstatat(dir.fd(), own.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)) {
        return false;
    }
    throw_errno(err, "cannot remove", dir / name);
}

// Moves in one atomic step, so of several processes moving the same entry one gets true. False
// covers both a source that is gone and a target that exists; callers that must tell them apart
// have to look for themselves.
bool move_noreplace(const directory& from_dir, std::string_view from, const directory& to_dir,
                    std::string_view to) {
    if (::renameat2(from_dir.fd(), std::string(from).c_str(), to_dir.fd(), std::string(to).c_str(),
                    RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == ENOENT || errno == EEXIST) {
        return false;
    }
    throw_errno(errno, "cannot move", from_dir / from);
}

bool rename_noreplace_at(const directory& dir, std::string_view from, std::string_view to) {
    return move_noreplace(dir, from, dir, to);
}

// Unlike rename_noreplace_at, this replaces an existing target in one step; false means that the
// source is missing.
bool rename_at(const directory& dir, std::string_view from, std::string_view to) {
    if (::renameat(dir.fd(), std::string(from).c_str(), dir.fd(), std::string(to).c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno(errno, "cannot rename", dir / from);
}

// Looks at the entry itself, so a symbolic link gives false even when it leads to a regular file.
bool regular_file_at(const directory& dir, std::string_view name) {
    struct stat st {};
    if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISREG(st.st_mode);
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno(errno, "cannot access", dir / name);
}

// Refuses a link as the last component; links in the folders leading to it are followed, as in any
// ordinary path.
std::optional<std::string> read_file(const std::filesystem::path& file, std::size_t limit) {
    struct stat st {};
    const auto fd = open_regular(AT_FDCWD, file.c_str(), file.native(), st);
    if (!fd) {
        return std::nullopt;
    }
    return read_open_file(fd.get(), static_cast<std::size_t>(st.st_size), limit, file.native());
}

// Reads until end of input or until more than `limit` bytes have come, keeping the first `limit`.
// Input of exactly `limit` bytes is not truncated. A descriptor that is not open reads as empty
// input unless `closed_is_error` is set.
std::string read_fd(int fd, std::size_t limit, bool& truncated, bool closed_is_error) {
    truncated = false;
    std::string content;
    char buffer[16384];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
        if (n < 0) {
            if (errno == EAGAIN) { // a descriptor left non-blocking: wait until there is more
                pollfd p{fd, POLLIN, 0};
                if (retry_on_eintr([&] { return ::poll(&p, 1, -1); }) >= 0) {
                    continue;
                }
            }
            if (errno == EBADF && !closed_is_error) {
                return content;
            }
            throw std::system_error(errno, std::generic_category(), "cannot read standard input");
        }
        if (n == 0) {
            return content;
        }
        // The content never exceeds the limit, so this cannot wrap around. With a limit of 10, 8
        // bytes held and 5 just read, room is 2: two are kept and the rest is reported through
        // `truncated`.
        std::size_t room = limit - content.size();
        if (static_cast<std::size_t>(n) > room) {
            content.append(buffer, room);
            truncated = true;
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

// Writes a temporary file beside `file` and renames it over the old one, so a reader opening the
// name finds either the old content or the new, never a half-written mix. Being in the same folder
// keeps the rename within one file system.
void replace_file(const std::filesystem::path& file, std::string_view content,
                  void (*before_close)(int fd, void* context), void* context) {
    // A name no one else would choose, so that the clean-up of rewriters that died removes only
    // files this tool made, never a user's `.session-cache.backup`.
    std::string pattern =
        file.string() + std::string(temp_infix) + std::to_string(::getpid()) + ".XXXXXX";
    // mkostemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy;
    // afterwards `temp` holds the real name.
    std::vector<char> temp(pattern.begin(), pattern.end());
    temp.push_back('\0');
    fd_guard fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        throw_errno(errno, "cannot create temporary file for", file);
    }
    try {
        if (::geteuid() == 0) {
            const directory parent(file.parent_path(), /*follow=*/true);
            give_to_owner(parent, fd.get(), temp.data());
        }
        write_all(fd.get(), content, temp.data());
        // As the user's other new files are: mkostemp makes it 0600, the umask may allow more.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        // The umask can be read just by setting it, hence the pair of calls above. A umask of 022
        // gives 0644 here. This comes before the rename so that the file never appears under its
        // final name with mode 0600.
        if (::fchmod(fd.get(), 0666 & ~mask) != 0) {
            throw_errno(errno, "cannot set permissions of", temp.data());
        }
        if (::rename(temp.data(), file.c_str()) != 0) {
            throw_errno(errno, "cannot replace", file);
        }
        // Runs after the rename, when the descriptor already refers to the file in place, with its
        // final owner, mode and content. If the callback throws, the new file stays: the temporary
        // name is gone, so the unlink below finds nothing.
        if (before_close != nullptr) {
            before_close(fd.get(), context);
        }
        if (fd.close() != 0) {
            // Already in place; a late write error is reported, the file stays.
            throw_errno(errno, "cannot write", file);
        }
    } catch (...) {
        ::unlink(temp.data());
        throw;
    }
}

directory_lock::directory_lock(const std::filesystem::path& dir)
    : dir_(dir),
      fd_(retry_on_eintr([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); })) {
    if (!fd_) {
        throw_errno(errno, "cannot open", dir);
    }
}

// Duplicates the descriptor instead of opening the path again, so the lock is on the very
// directory the caller holds. flock belongs to the open file, which duplicates share: two locks
// made from one directory object do not exclude each other, and destroying either releases both.
directory_lock::directory_lock(const directory& dir)
    : dir_(dir.path()), fd_(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0)) {
    if (!fd_) {
        throw_errno(errno, "cannot open", dir_);
    }
}

directory_lock::~directory_lock() noexcept {
    // The descriptor shares its open file with the directory's own, which may outlive this;
    // closing ours alone would not release the lock.
    ::flock(fd_.get(), LOCK_UN);
}

// Polls, as flock itself has no timeout. A zero timeout still makes one attempt, and false means
// that another holder kept the lock until the deadline; other failures throw. The steady clock
// keeps changes of the system time from stretching or cutting the wait.
bool directory_lock::try_lock_for(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (retry_on_eintr([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK) {
            throw_errno(errno, "cannot lock", dir_);
        }
        const auto now = clock::now();
        if (now >= deadline) {
            return false;
        }
        // Holders keep it for one drain, a few milliseconds; back off gently up to 20 ms.
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        // The pauses run 1, 2, 4, 8, 16, then 20 ms. Each sleep is also capped at the time left,
        // so a last attempt follows at the deadline.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace vesk
