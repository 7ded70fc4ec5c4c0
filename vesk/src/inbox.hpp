// Message files dropped into an agent's inbox/ directory. Owns which names count as messages
// (extension exactly "msg") and the file format: an optional "__REPLY_TO__:<id>" header line,
// then the body. Throws std::system_error when the directory cannot be listed.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view reply_to_prefix = "__REPLY_TO__:";
// Sender shown for a file that carries no reply-to header.
inline constexpr std::string_view unknown_sender = "unknown";

struct inbox_message {
    std::string sender;
    std::string body;
};

// True when the part after the last dot is exactly "msg" (case matters); a name that is only
// ".msg" has no extension.
bool has_msg_extension(std::string_view file_name) noexcept;

inbox_message parse_inbox_message(std::string_view content);

// The regular files of `inbox_dir` with the msg extension, in name order (names start with a
// time stamp, so this is arrival order). A missing directory holds none.
std::vector<std::filesystem::path> list_inbox(const std::filesystem::path& inbox_dir);

} // namespace vesk
