#include "files.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace hook_chain {

std::error_code write_whole_file(const fs::path& file, std::string_view content) noexcept {
    const auto os_error = [] { return std::error_code(errno, std::generic_category()); };
    unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return os_error();
    }
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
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
        throw std::system_error(error, "cannot write " + file.string());
    }
}

std::string read_text_file(const fs::path& file, std::source_location where) {
    const auto fail_on_read = [&] {
        throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    };
    const unique_fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail_on_read();
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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

bool path_exists(const fs::path& file) noexcept {
    struct stat info;
    return ::stat(file.c_str(), &info) == 0;
}

} // namespace hook_chain
