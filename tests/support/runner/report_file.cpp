#include "report_file.hpp"

#include "../fd.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace hook_chain {
// Opening such a path anew would write over what the stream already holds when it is a file,
// so the report goes to the descriptor itself.
std::optional<int> own_stream(std::string_view file) {
    if (file == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (file == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (file.starts_with(prefix)) {
            file.remove_prefix(prefix.size());
            int fd = -1;
            const auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), fd);
            if (error == std::errc{} && end == file.data() + file.size() && fd >= 0) {
                return fd;
            }
        }
    }
    return std::nullopt;
}

namespace {

// Follows symbolic links by their text, so that a link to a file that does not exist yet
// names the file to create, and a regular file is replaced where it lies, not the link.
fs::path resolve_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            throw std::system_error(error, "cannot read the link " + path.string());
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw std::system_error(ELOOP, std::generic_category(), "cannot follow " + path.string());
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A fresh temporary file beside `file`, readable as a new file would be, opened for writing.
int open_temporary_beside(const fs::path& file, std::string& name) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    name = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    struct stat existing;
    mode_t mode = 0;
    if (::stat(file.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    return fd;
}

} // namespace

// Writes `text` where `file` points: its own descriptor for a stream of the process, in place
// for a FIFO or a device, and for a regular file (or none yet) through a temporary file and a
// rename, so that a reader never sees half a report.
void write_report_file(const std::string& file, std::string_view text) {
    const std::string what = "cannot write the JUnit report " + file;
    try {
        if (const auto fd = own_stream(file)) {
            std::fflush(stdout);
            std::fflush(stderr);
            write_all(*fd, text);
            return;
        }
        const fs::path target = resolve_links(file);
        struct stat info;
        if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if (S_ISDIR(info.st_mode)) {
                throw std::system_error(EISDIR, std::generic_category());
            }
            unique_fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
            if (!fd) {
                throw std::system_error(errno, std::generic_category());
            }
            write_all(fd.get(), text);
            if (::close(fd.release()) != 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category());
            }
            return;
        }
        std::string temporary;
        unique_fd fd(open_temporary_beside(target, temporary));
        if (!fd) {
            throw std::system_error(errno, std::generic_category());
        }
        try {
            write_all(fd.get(), text);
            // Closed here, once: a full disk may only show at close.
            if (::close(fd.release()) != 0) {
                throw std::system_error(errno, std::generic_category());
            }
            if (::rename(temporary.c_str(), target.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category());
            }
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), what);
    }
}

// Why the JUnit report could not be written to `file`, or nothing when it can: checked before
// any case runs, so that a long run does not end in a report that has nowhere to go. Nothing
// is opened that could block (a FIFO without a reader).
std::string report_destination_problem(const std::string& file) {
    if (file.empty()) {
        return "the file name is empty; give the path of the XML report to write";
    }
    if (const auto fd = own_stream(file)) {
        if (::fcntl(*fd, F_GETFL) < 0) {
            return file + " is not open";
        }
        return {};
    }
    fs::path target;
    try {
        target = resolve_links(file);
    } catch (const std::system_error& error) {
        return error.what();
    }
    struct stat info;
    if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            return target.string() + " is a folder; give the path of a file";
        }
        if (::access(target.c_str(), W_OK) != 0) {
            return "cannot write " + target.string() + ": " + std::strerror(errno);
        }
        return {};
    }
    // An existing file the user may not write (/proc/version) is the problem, not its folder.
    // Opened for writing without truncating: access() would let root pass where the file
    // system refuses.
    if (::access(target.c_str(), F_OK) == 0) {
        const unique_fd existing(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!existing) {
            return "cannot write " + target.string() + ": " + std::strerror(errno);
        }
    }
    // A regular file is replaced through a temporary file beside it: try making one.
    std::string probe;
    const unique_fd fd(open_temporary_beside(target, probe));
    if (!fd) {
        const int error = errno;
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        if (::access(target.c_str(), F_OK) == 0) {
            return "cannot replace " + target.string() +
                   ": no temporary file can be made beside it in " + folder.string() + " (" +
                   std::strerror(error) + "); the report is written through one, then renamed";
        }
        errno = error;
        return "cannot write a file in the folder " + folder.string() + ": " +
               std::strerror(errno) + " (the folder must exist and be writable)";
    }
    ::unlink(probe.c_str());
    return {};
}

} // namespace hook_chain
