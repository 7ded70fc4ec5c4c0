// Inbox message files: the `<nanoseconds>-99999.msg` file a case drops into an agent's inbox,
// and the count of message entries left there. Failures throw std::system_error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// "<nanoseconds since the epoch>-99999.msg".
std::string inbox_file_name(std::chrono::nanoseconds since_epoch);

// The file's content: the reply-to header line, then the body to the end of the file.
std::string inbox_file_text(std::string_view reply_to, std::string_view body);

// Writes one message file named from the current clock into `inbox`, under a temporary name
// first and then renamed, and returns its path.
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
