/*
 * Lays message files into an agent's inbox and counts those left there. Both ways of leaving a
 * message go through write_inbox_file: drop_inbox_file takes the caller's name and then adds the
 * perch's marker, while write_inbox_message names the file from the clock and notes it in the
 * journal, with no marker.
 */
#include "inbox.hpp"

#include "files.hpp"
#include "journal.hpp"
#include "setup_error.hpp"

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace hook_chain {

std::string inbox_file_name(std::chrono::nanoseconds since_epoch) {
    return std::to_string(since_epoch.count()) + "-99999.msg";
}

std::string inbox_file_text(std::string_view reply_to, std::string_view body) {
    // The first line break ends the header, so `reply_to` must hold none; `body` may.
    return "__REPLY_TO__:" + std::string(reply_to) + "\n" + std::string(body);
}

fs::path write_inbox_file(const fs::path& inbox, std::string_view name, std::string_view reply_to,
                          std::string_view body) {
    const fs::path file = inbox / std::string(name);
    fs::path partial = file;
    // "5-99999.msg" becomes "5-99999.msg.tmp", which has_msg_extension rejects, so a half-written
    // file is not counted.
    partial += ".tmp";
    write_file(partial, inbox_file_text(reply_to, body));
    std::error_code error;
    // Both names lie in one directory, so the rename is a single step; it replaces a file already
    // named `name`.
    fs::rename(partial, file, error);
    if (error) {
        throw setup_error(error, "cannot rename " + partial.string() + " to " + file.string());
    }
    return file;
}

void drop_inbox_file(const fs::path& perch, std::string_view name, std::string_view reply_to,
                     std::string_view body) {
    write_inbox_file(perch / "inbox", name, reply_to, body);
    // Last, so that whoever sees the marker finds the message under its final name.
    write_file(perch / ".has-messages", "");
}

fs::path write_inbox_message(const fs::path& inbox, std::string_view reply_to,
                             std::string_view body) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would put a minus sign at the front of the name.
    if (now.count() < 0) {
        throw std::system_error(EINVAL, std::generic_category(),
                                "the system clock is before the Unix epoch");
    }
    const fs::path file = write_inbox_file(
        inbox, inbox_file_name(std::chrono::duration_cast<std::chrono::nanoseconds>(now)), reply_to,
        body);
    record_fixture("inbox file " + file.filename().string() + ": reply-to " +
                   fixture_quoted(reply_to) + " body " + fixture_quoted(body));
    return file;
}

bool has_msg_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    // Without the npos test, npos + 1 would wrap to 0 and a file named just "msg" would pass.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "msg";
}

std::size_t count_msg_entries(const fs::path& inbox) {
    std::error_code error;
    fs::directory_iterator it(inbox, error);
    // Only a failure to open the directory throws; a later one keeps the count so far.
    if (error) {
        throw std::system_error(error, "cannot list " + inbox.string());
    }
    std::size_t count = 0;
    // After a failed read the stream cannot move past the failure, so the entries it holds are
    // skipped together with the rest of the listing; the case goes on with what was counted.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        if (has_msg_extension(it->path().filename().native())) {
            ++count;
        }
    }
    return count;
}

} // namespace hook_chain
