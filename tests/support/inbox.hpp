// Inbox message files: their text, how a writer puts one into an agent's inbox (aside, then
// renamed), the `<nanoseconds>-99999.msg` file the seven cases drop, and the count of message
// entries left there. Writing throws setup_error naming the path; counting std::system_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// "<nanoseconds since the epoch>-99999.msg".
std::string inbox_file_name(std::chrono::nanoseconds since_epoch);

// The file's content: the reply-to header line, then the body to the end of the file. Every
// inbox file of both suites is written with this text.
std::string inbox_file_text(std::string_view reply_to, std::string_view body);

// Writes the message file `name` into `inbox` as every writer of an inbox does: under a
// temporary name (`name` + ".tmp") first, then renamed, so a tool never sees half a message.
// Returns its path.
std::filesystem::path write_inbox_file(const std::filesystem::path& inbox, std::string_view name,
                                       std::string_view reply_to, std::string_view body);

// What a sender does to leave a message in an agent's inbox: the file, then the perch's
// `.has-messages` marker.
void drop_inbox_file(const std::filesystem::path& perch, std::string_view name,
                     std::string_view reply_to, std::string_view body);

// Writes one message file named from the current clock into `inbox` (write_inbox_file), notes
// it in the case's fixture and returns its path.
std::filesystem::path write_inbox_message(const std::filesystem::path& inbox,
                                          std::string_view reply_to, std::string_view body);

// True when the part of `name` after its last dot is exactly "msg"; a name that is only a dot
// and "msg" has no extension.
bool has_msg_extension(std::string_view name);

// Entries of `inbox` whose name has the "msg" extension, of any kind. Only names are read, so
// no single entry can fail to be read; an error of the listing itself ends the count there, as
// the directory stream cannot be read past it.
std::size_t count_msg_entries(const std::filesystem::path& inbox);

} // namespace hook_chain
