// Message files dropped into an agent's inbox/ directory. Owns which names count as messages
// (extension exactly "msg"), the file format (an optional "__REPLY_TO__:<id>" header line, then
// the body) and the claim protocol by which a hook-check takes files, puts them back or removes
// them once handed over: a file is claimed by moving it into the perch's claim folder, a name no
// file of the inbox can have, and one left there by a check that died is handed over by the
// next. Listing throws std::system_error; the claim steps warn and go on.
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
// The perch's folder of the files a hook-check is handing over.
inline constexpr std::string_view claimed_dir_name = ".vesk-claimed";
// The perch's folder of inbox files too large for any output, kept whole after their beginning
// was handed over.
inline constexpr std::string_view oversized_dir_name = ".vesk-oversized";
// Appended to the name of an entry that has a message's name but is no file (a FIFO, a device,
// a link): out of the way of every later check, kept for a person to look at.
inline constexpr std::string_view unreadable_suffix = ".unreadable";

// The most of one inbox file read: all of any file whose message can go whole. Only the
// beginning of a larger one is read, and it is handed over cut.
inline constexpr std::size_t inbox_read_limit = check_output_limit;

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
    std::string name;     // the message file's name
    bool claimed = false; // found in the claim folder
    bool is_file = true;  // a regular file, or of a type the listing did not tell
};

// The message files of the inbox and of the claim folder (either may be null), in arrival order
// (arrives_before), a claimed file before an unclaimed one of the same name. Directories are left
// out; anything else is listed, so that an entry that is no file is seen, and put aside, rather
// than met again on every check.
std::vector<inbox_entry> list_inbox(const directory* inbox, const directory* claimed);

// The files one check claimed from the inbox.
struct taken_files {
    std::optional<directory> inbox;
    std::optional<directory> claimed_dir;
    struct file {
        std::string name;
        bool oversized = false; // handed over cut: kept whole in the oversized folder
    };
    std::vector<file> claimed; // to remove once the hand-over was recorded
};

// Whether a message file waits in the perch's inbox or claim folder, one no check could claim or
// read included. Asked after a check removed the waiting marker: a writer renames its file in and
// then raises the marker, so a file that arrived after the check listed the inbox is seen here,
// or raises the marker again itself. A folder that cannot be listed may hold anything, so the
// answer is then true; one this check would not open (a link) holds nothing it could hand over.
bool inbox_has_messages(const directory& perch) noexcept;

// Claims, reads and queues the inbox's message files for `out` while the budget allows. A file
// is claimed before it is read, so a file that is printed is always one this check can remove;
// one that cannot be claimed or read stays where it is, with a warning, and keeps the waiting
// marker up. A linked inbox is never followed.
void take_inbox(const directory& perch, output_batch& out, taken_files& taken, const warn_fn& warn);

// Gives the claimed files back to the inbox under their own names: nothing was handed over.
void put_back(const taken_files& taken, const warn_fn& warn);

// Removes the claimed files once their hand-over was recorded, keeping the oversized ones whole.
// One left behind is claimed already and handed over again by the next check.
void remove_handed_over(const directory& perch, const taken_files& taken, const warn_fn& warn);

// Where the whole text of an oversized inbox file is kept.
std::filesystem::path kept_whole_at(const directory& perch, std::string_view name);

} // namespace vesk
