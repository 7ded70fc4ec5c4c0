// Message files dropped into an agent's inbox/ directory. Owns which names count as messages
// (extension exactly "msg"), the file format (an optional "__REPLY_TO__:<id>" header line, then
// the body) and the claim protocol by which a hook-check takes files, puts them back or removes
// them once handed over. Listing throws std::system_error; the claim steps warn and go on.
#pragma once

#include "diagnostics.hpp"
#include "files.hpp"
#include "hook_output.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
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

// The largest inbox file read: a body of the largest size deliver takes (1 MiB) and room for a
// header.
inline constexpr std::size_t inbox_file_limit = 1024 * 1024 + 64 * 1024;

struct inbox_message {
    std::string sender;
    std::string body;
};

// True when the part after the last dot is exactly "msg" (case matters); a name that is only
// ".msg" has no extension.
bool has_msg_extension(std::string_view file_name) noexcept;

inbox_message parse_inbox_message(std::string_view content);

// The decimal time before the first '-' of a message file's name, leading zeros dropped (writers
// name files `<time>-<anything>.msg`); std::nullopt when the name does not start so.
std::optional<std::string_view> arrival_time(std::string_view file_name) noexcept;

// The hand-over order of two message files: by arrival time, numerically, then by whole name; a
// name without a time after every timed one.
bool arrives_before(std::string_view a, std::string_view b) noexcept;

struct inbox_entry {
    std::string name; // the message file's own name, without claimed_suffix
    bool claimed = false;
};

// The entries of `inbox_dir` that are message files or claimed ones, in arrival order
// (arrives_before). Directories are left out; anything
// else is listed, so that a file that is not regular is seen, and put aside, rather than left
// to be met again on every check.
std::vector<inbox_entry> list_inbox(const directory& inbox_dir);

// The files one check claimed from the inbox.
struct taken_files {
    std::optional<directory> inbox;
    std::vector<std::string> claimed; // to remove once the hand-over was recorded
    // Message files this check could not claim or read, by their own names: they are warned
    // about on every check and not counted as waiting.
    std::vector<std::string> left_alone;
};

// Whether a message file other than those `taken` left alone waits in the perch's inbox. Asked
// after a check removed the waiting marker: a writer renames its file in and then raises the
// marker, so a file that arrived after the check listed the inbox is seen here, or raises the
// marker again itself. An inbox this check would not open either (a link) holds nothing it could
// hand over; one that cannot be listed may hold anything, so the answer is then true.
bool inbox_has_messages(const directory& perch, const taken_files& taken) noexcept;

// Claims, reads and queues the inbox's message files for `out` while the budget allows. A file
// is claimed (renamed) before it is read, so a file that is printed is always one this check can
// remove; one that cannot be claimed is left alone and one that cannot be read within limits is
// put aside, both with a warning, and neither is counted as waiting. A linked inbox is never
// followed.
void take_inbox(const directory& perch, output_batch& out, taken_files& taken, const warn_fn& warn);

// Gives the claimed files back under their own names: nothing was handed over.
void put_back(const taken_files& taken, const warn_fn& warn);

// Removes the claimed files once their hand-over was recorded. One left behind is claimed
// already and handed over again by the next check.
void remove_handed_over(const taken_files& taken, const warn_fn& warn);

} // namespace vesk
