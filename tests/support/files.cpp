#include "files.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "setup_error.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace hook_chain {

std::error_code write_whole_file(const fs::path& file, std::string_view content) noexcept {
    const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
    unique_fd fd(retry_on_eintr(
        [&] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }));
    if (!fd) {
        return os_error();
    }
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

std::string read_text_file(const fs::path& file, std::source_location where) {
    const auto fail_on_read = [&] {
        throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    };
    const unique_fd fd(retry_on_eintr([&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        fail_on_read();
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
        if (n < 0) {
            fail_on_read();
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) {
        fail("cannot read as UTF-8 text " + file.string() + ": " + std::strerror(EILSEQ), where);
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
    if (!folder.empty() && ::lstat(folder.c_str(), &folder_info) != 0) {
        fail(folder.string() + " is gone: the tool removed it (looking for " +
                 file.filename().string() + ")",
             where);
    }
    return false;
}

void check_still_there(const fs::path& path, std::source_location where) {
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) {
        return;
    }
    if (errno == ENOENT) {
        fail(path.string() + " is gone: the tool removed it", where);
    }
    fail("cannot tell whether " + path.string() + " exists: " + std::strerror(errno), where);
}

std::string what_is_in_the_way(const fs::path& path) {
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
