// Message files dropped into an agent's inbox/ directory. Owns which names count as messages
// (extension exactly "msg"), the names a hook-check gives a file it has claimed or put aside, and
// the file format: an optional "__REPLY_TO__:<id>" header line, then the body. Throws
// std::system_error when the directory cannot be listed.
#pragma once

#include "files.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr std::string_view reply_to_prefix = "__REPLY_TO__:";
// Sender shown for a file that carries no reply-to header.
inline constexpr std::string_view unknown_sender = "unknown";
// Appended to a message file's name while a hook-check hands it over; a file left so by a check
// that died is handed over again by the next.
inline constexpr std::string_view claimed_suffix = ".claimed";
// Appended to a message file's name when it cannot be read within limits: out of the way of
// every later check, kept for a person to look at.
inline constexpr std::string_view unreadable_suffix = ".unreadable";

struct inbox_message {
    std::string sender;
    std::string body;
};

// True when the part after the last dot is exactly "msg" (case matters); a name that is only
// ".msg" has no extension.
bool has_msg_extension(std::string_view file_name) noexcept;

inbox_message parse_inbox_message(std::string_view content);

struct inbox_entry {
    std::string name; // the message file's own name, without claimed_suffix
    bool claimed = false;
};

// The entries of `inbox_dir` that are message files or claimed ones, in order of their own names
// (names start with a time stamp, so this is arrival order). Directories are left out; anything
// else is listed, so that a file that is not regular is seen, and put aside, rather than left
// to be met again on every check.
std::vector<inbox_entry> list_inbox(const directory& inbox_dir);

} // namespace vesk
