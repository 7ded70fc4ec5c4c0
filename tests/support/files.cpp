/*
 * Writes and reads whole files for test cases and turns a path that cannot be used into an error
 * that names it. Writing hands back an error code, which a thin wrapper turns into a setup_error
 * that also says what blocks the path. Reading and the existence checks report through fail with
 * the caller's source location, and the code after each such call relies on it not returning. The
 * functions share no state, but messages are built from errno, so it has to be taken before
 * another call can change it.
 */
#include "files.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "setup_error.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain {

std::error_code write_whole_file(const fs::path& file, std::string_view content) noexcept {
    // Reads errno when called, so it must run directly after the failed call; a return value is
    // built before the guard's destructor closes the file.
    const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
    unique_fd fd(retry_on_eintr(
        [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
    if (!fd) {
        return os_error();
    }
    // A write may take only part: of 10 bytes with 4 accepted, the next round offers the remaining
    // 6. Empty content skips the loop and leaves the file truncated to nothing.
    while (!content.empty()) {
        const ssize_t n =
            retry_on_eintr([&] { return ::write(fd.get(), content.data(), content.size()); });
        if (n < 0) {
            return os_error();
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // A full disk may only show at close.
    if (::close(fd.release()) != 0) {
        return os_error();
    }
    return {};
}

void write_file(const fs::path& file, std::string_view content) {
    if (const std::error_code error = write_whole_file(file, content)) {
        throw setup_error(error, "cannot write " + file.string() + what_is_in_the_way(file));
    }
}

namespace {

// Opens `file` for reading without following a symbolic link anywhere on its path (a sandbox's
// own path has none, see setup_home) and without waiting: a FIFO or a device opens at once, and
// the caller refuses it. Kernels before openat2 check the last component only.
unique_fd open_without_links(const fs::path& file) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
    open_how how{};
    how.flags = flags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = retry_on_eintr(
        [&] { return ::syscall(SYS_openat2, AT_FDCWD, file.c_str(), &how, sizeof how); });
    // Only a kernel without the call falls through to plain open; any other failure gives an empty
    // guard, with errno left for the caller.
    if (fd >= 0 || errno != ENOSYS) {
        return unique_fd(static_cast<int>(fd));
    }
    return unique_fd(retry_on_eintr([&] { return ::open(file.c_str(), flags); }));
}

// What stands where a file was expected: "a FIFO", "a folder", ...
const char* kind_of(mode_t mode) {
    return S_ISDIR(mode)    ? "a folder"
           : S_ISLNK(mode)  ? "a symbolic link"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
                            : "not a regular file";
}

} // namespace

std::string read_text_file(const fs::path& file, std::source_location where) {
    const std::string name = file.string();
    const unique_fd fd = open_without_links(file);
    if (!fd) {
        // Saved first, since building the message may change errno.
        const int error = errno;
        if (error == ELOOP) {
            fail("cannot read " + name +
                     ": it, or a folder on its way, is a symbolic link, which the suite does not "
                     "follow in a sandbox",
                 where);
        }
        fail("cannot read " + name + ": " + std::strerror(error), where);
    }
    struct stat info;
    // Asks the open descriptor, not the path, so the type checked is that of the very file read
    // below, even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        fail("cannot read " + name + ": " + std::strerror(errno), where);
    }
    if (!S_ISREG(info.st_mode)) {
        fail("cannot read " + name + ": it is " + kind_of(info.st_mode) + ", not a regular file",
             where);
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        // Allows one byte past the limit, so a file of exactly 16777216 bytes still reaches its
        // end while a longer one is caught. It never gets to 0, which would make read look like
        // end of file.
        const std::size_t room = sandbox_read_limit + 1 - text.size();
        const ssize_t n =
            retry_on_eintr([&] { return ::read(fd.get(), buffer, std::min(sizeof buffer, room)); });
        if (n < 0) {
            fail("cannot read " + name + ": " + std::strerror(errno), where);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > sandbox_read_limit) {
            fail("cannot read " + name + ": it holds more than " +
                     std::to_string(sandbox_read_limit >> 20) +
                     " MiB, the most the suite reads of a file",
                 where);
        }
    }
    if (!is_valid_utf8(text)) {
        fail("cannot read as UTF-8 text " + name + ": " + std::strerror(EILSEQ), where);
    }
    return text;
}

bool path_exists(const fs::path& file, std::source_location where) {
    struct stat info;
    if (::stat(file.c_str(), &info) == 0) {
        return true;
    }
    const int error = errno;
    if (error != ENOENT) {
        fail("cannot tell whether " + file.string() + " exists: " + std::strerror(error), where);
    }
    // Absent from its folder; a folder that is gone was there when the case laid it out.
    const fs::path folder = file.parent_path();
    struct stat folder_info;
    // A bare file name has an empty parent path, so there is no folder to check.
    if (!folder.empty() && ::lstat(folder.c_str(), &folder_info) != 0) {
        fail(folder.string() + " is gone: the tool removed it (looking for " +
                 file.filename().string() + ")",
             where);
    }
    return false;
}

void check_still_there(const fs::path& path, std::source_location where) {
    struct stat info;
    // Looks at the link itself, so a symbolic link whose target is missing still counts as there.
    if (::lstat(path.c_str(), &info) == 0) {
        return;
    }
    if (errno == ENOENT) {
        fail(path.string() + " is gone: the tool removed it", where);
    }
    fail("cannot tell whether " + path.string() + " exists: " + std::strerror(errno), where);
}

std::string what_is_in_the_way(const fs::path& path) {
    // Climbs from the parent towards the root: for /a/b/c where /a is a regular file, /a/b cannot
    // be looked up and is passed over, then /a is reported.
    for (fs::path at = path.parent_path(); !at.empty() && at != at.root_path();
         at = at.parent_path()) {
        struct stat info;
        if (::lstat(at.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            return {};
        }
        const char* kind = S_ISREG(info.st_mode)    ? "a regular file"
                           : S_ISLNK(info.st_mode)  ? "a symbolic link"
                           : S_ISFIFO(info.st_mode) ? "a FIFO"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                                                    : "a device";
        return "; " + at.string() + " is " + kind + ", not a folder";
    }
    return {};
}

} // namespace hook_chain
