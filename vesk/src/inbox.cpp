#include "inbox.hpp"

#include <algorithm>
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

std::vector<std::filesystem::path> list_inbox(const std::filesystem::path& inbox_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(inbox_dir, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        return {};
    }
    if (ec) {
        throw std::system_error(ec, "cannot list " + inbox_dir.string());
    }
    std::vector<std::filesystem::path> files;
    for (const auto& entry : it) {
        if (!has_msg_extension(entry.path().filename().native())) {
            continue;
        }
        std::error_code kind_ec;
        // Symlinks are not followed: a link could point at any file of the user's.
        if (entry.symlink_status(kind_ec).type() == std::filesystem::file_type::regular) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace vesk
