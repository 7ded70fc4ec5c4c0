#include "inbox.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace vesk {

bool has_msg_extension(std::string_view file_name) noexcept {
    auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "msg";
}

inbox_message parse_inbox_message(std::string_view content) {
    if (!content.starts_with(reply_to_prefix)) {
        return {std::string(unknown_sender), std::string(content)};
    }
    content.remove_prefix(reply_to_prefix.size());
    auto end = content.find('\n');
    std::string_view sender = content.substr(0, end);
    std::string_view body =
        end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
    // Files written on other systems may end the header with CR LF.
    if (sender.ends_with('\r')) {
        sender.remove_suffix(1);
    }
    if (sender.empty()) {
        sender = unknown_sender;
    }
    return {std::string(sender), std::string(body)};
}

std::vector<inbox_entry> list_inbox(const directory& inbox_dir) {
    const int fd = ::fcntl(inbox_dir.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot list " + inbox_dir.path().string());
    }
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(),
                                "cannot list " + inbox_dir.path().string());
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, ::closedir);
    std::vector<inbox_entry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot list " + inbox_dir.path().string());
            }
            break;
        }
        std::string_view name = entry->d_name;
        const bool claimed = name.ends_with(claimed_suffix);
        if (claimed) {
            name.remove_suffix(claimed_suffix.size());
        }
        if (!has_msg_extension(name)) {
            continue;
        }
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(inbox_dir.fd(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            entries.push_back({std::string(name), claimed});
        }
    }
    // By name; a claimed file before an unclaimed one of the same name, which can only be a
    // newer message written under a reused name.
    std::sort(entries.begin(), entries.end(), [](const inbox_entry& a, const inbox_entry& b) {
        return a.name != b.name ? a.name < b.name : a.claimed > b.claimed;
    });
    return entries;
}

} // namespace vesk
