#include "inbox.hpp"

#include "homes.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace vesk {
namespace {

// Opens the entry `name` of the perch as a folder into `into`; left empty when it is not
// there. Anything else in the way (a link, a file) is warned about and read as absent.
void open_folder(std::optional<directory>& into, const directory& perch, std::string_view name,
                 const warn_fn& warn) {
    struct stat st {};
    if (::fstatat(perch.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        return; // the common case costs no exception
    }
    try {
        into.emplace(perch, name);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
            warn(e.what());
        }
    }
}

void list_into(std::vector<inbox_entry>& entries, const directory& dir, bool claimed) {
    dir.each_entry([&](std::string_view name, unsigned char type) {
        if (!has_msg_extension(name)) {
            return;
        }
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
            }
        }
        if (type != DT_DIR) {
            entries.push_back({std::string(name), claimed, type == DT_REG || type == DT_UNKNOWN});
        }
    });
}

// Reads a claimed file: all of it up to inbox_read_limit, else its beginning. `size` receives
// its whole size. std::nullopt when it is gone.
std::optional<std::string> read_claimed(const directory& dir, const std::string& name,
                                        std::size_t& size) {
    const auto shown = (dir / name).native();
    struct stat st {};
    const fd_guard fd = open_regular(dir.fd(), name.c_str(), shown, st);
    if (!fd) {
        return std::nullopt;
    }
    size = static_cast<std::size_t>(st.st_size);
    if (size <= inbox_read_limit) {
        return read_open_file(fd.get(), size, inbox_read_limit, shown);
    }
    std::string head(inbox_read_limit, '\0');
    std::size_t used = 0;
    while (used < head.size()) {
        const ssize_t n = retry_on_eintr([&] {
            return ::pread(fd.get(), head.data() + used, head.size() - used,
                           static_cast<off_t>(used));
        });
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "cannot read " + shown);
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    head.resize(used);
    size = std::max(size, used);
    return head;
}

} // namespace

bool has_msg_extension(std::string_view file_name) noexcept {
    auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && file_name.substr(dot + 1) == "msg";
}

std::optional<std::string_view> arrival_time(std::string_view file_name) noexcept {
    const auto dash = file_name.find('-');
    if (dash == std::string_view::npos || dash == 0) {
        return std::nullopt;
    }
    auto digits = file_name.substr(0, dash);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? digits.substr(digits.size()) : digits.substr(first);
}

bool arrives_before(std::string_view a, std::string_view b) noexcept {
    const auto ta = arrival_time(a);
    const auto tb = arrival_time(b);
    if (ta.has_value() != tb.has_value()) {
        return ta.has_value(); // a name without a time goes after every timed one
    }
    if (ta && *ta != *tb) {
        // Decimal numbers of any length: the shorter is the smaller, else the digits decide.
        return ta->size() != tb->size() ? ta->size() < tb->size() : *ta < *tb;
    }
    return a < b;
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

std::vector<inbox_entry> list_inbox(const directory* inbox, const directory* claimed) {
    std::vector<inbox_entry> entries;
    if (claimed != nullptr) {
        list_into(entries, *claimed, true);
    }
    if (inbox != nullptr) {
        list_into(entries, *inbox, false);
    }
    std::sort(entries.begin(), entries.end(), [](const inbox_entry& a, const inbox_entry& b) {
        return a.name != b.name ? arrives_before(a.name, b.name) : a.claimed > b.claimed;
    });
    return entries;
}

std::filesystem::path kept_whole_at(const directory& perch, std::string_view name) {
    return perch / oversized_dir_name / name;
}

void take_inbox(const directory& perch, output_batch& out, taken_files& taken,
                const warn_fn& warn) {
    open_folder(taken.inbox, perch, inbox_dir_name, warn);
    open_folder(taken.claimed_dir, perch, claimed_dir_name, warn);
    if (!taken.inbox && !taken.claimed_dir) {
        return;
    }
    std::vector<inbox_entry> entries;
    if (!try_step(warn, [&] {
            entries = list_inbox(taken.inbox ? &*taken.inbox : nullptr,
                                 taken.claimed_dir ? &*taken.claimed_dir : nullptr);
        })) {
        out.unreadable = true;
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // A message written under the name of one still claimed waits for the next check.
        const bool name_taken = i > 0 && entries[i - 1].name == entry.name;
        if (out.waiting > 0 || name_taken) {
            ++out.waiting; // older ones go first: once one waits, the rest wait too
            continue;
        }
        const directory& from = entry.claimed ? *taken.claimed_dir : *taken.inbox;
        if (!entry.is_file) {
            const std::string aside = entry.name + std::string(unreadable_suffix);
            if (try_step(warn, [&] { rename_noreplace_at(from, entry.name, aside); })) {
                warn("moved " + (from / entry.name).string() + " aside to " +
                     (from / aside).string() + ": it is not a file");
            }
            continue;
        }
        if (!entry.claimed) {
            const bool claimed =
                try_step(warn,
                         [&] {
                             make_directory_at(perch, claimed_dir_name);
                             if (!taken.claimed_dir) {
                                 taken.claimed_dir.emplace(perch, claimed_dir_name);
                             }
                         }) &&
                try_step(warn, [&] {
                    if (!move_noreplace(*taken.inbox, entry.name, *taken.claimed_dir, entry.name)) {
                        throw std::system_error(ENOENT, std::generic_category());
                    }
                });
            if (!claimed) {
                // It waits, and keeps the marker up, until someone can claim it.
                warn("left " + (*taken.inbox / entry.name).string() +
                     " in place: it cannot be claimed");
                continue;
            }
        }
        const directory& claimed_dir = *taken.claimed_dir;
        std::size_t size = 0;
        std::optional<std::string> content;
        try {
            content = read_claimed(claimed_dir, entry.name, size);
        } catch (const std::system_error& e) {
            warn(e.what());
            if (taken.inbox) {
                try_step(warn, [&] {
                    move_noreplace(claimed_dir, entry.name, *taken.inbox, entry.name);
                });
            }
            continue; // it waits for a check that can read it
        }
        if (!content) {
            continue; // taken away since the listing
        }
        const auto parsed = parse_inbox_message(*content);
        const std::size_t header = content->size() - parsed.body.size();
        const std::string kept = kept_whole_at(perch, entry.name).string();
        const auto added =
            out.add({parsed.sender, parsed.body, parsed.sender.size(), size - header, kept});
        if (added == output_batch::added::no_room) {
            // Left for the next check under its own name, as its writer left it; should a newer
            // file have taken that name meanwhile, it stays claimed, and the next check takes it.
            if (taken.inbox) {
                try_step(warn, [&] {
                    move_noreplace(claimed_dir, entry.name, *taken.inbox, entry.name);
                });
            }
            ++out.waiting;
            continue;
        }
        taken.claimed.push_back({entry.name, added == output_batch::added::cut});
    }
}

bool inbox_has_messages(const directory& perch) noexcept {
    for (const std::string_view name : {inbox_dir_name, claimed_dir_name}) {
        try {
            struct stat st {};
            if (::fstatat(perch.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT) {
                continue;
            }
            const directory dir(perch, name);
            if (!list_inbox(&dir, nullptr).empty()) {
                return true;
            }
        } catch (const std::system_error& e) {
            const auto code = e.code();
            if (code != std::errc::no_such_file_or_directory &&
                code != std::errc::not_a_directory &&
                code != std::errc::too_many_symbolic_link_levels) {
                return true;
            }
        } catch (...) {
            return true;
        }
    }
    return false;
}

void put_back(const taken_files& taken, const warn_fn& warn) {
    if (!taken.inbox) {
        return; // they stay claimed, and the next check hands them over
    }
    for (const auto& file : taken.claimed) {
        // Never over a newer file of the same name: then it stays claimed for the next check.
        try_step(warn,
                 [&] { move_noreplace(*taken.claimed_dir, file.name, *taken.inbox, file.name); });
    }
}

void remove_handed_over(const directory& perch, const taken_files& taken, const warn_fn& warn) {
    if (!taken.claimed_dir) {
        return;
    }
    const directory& claimed = *taken.claimed_dir;
    for (const auto& file : taken.claimed) {
        if (!file.oversized) {
            try_step(warn, [&] { remove_marker_at(claimed, file.name); });
            continue;
        }
        try_step(warn, [&] {
            make_directory_at(perch, oversized_dir_name);
            const directory kept(perch, oversized_dir_name);
            if (::renameat(claimed.fd(), file.name.c_str(), kept.fd(), file.name.c_str()) != 0 &&
                errno != ENOENT) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot keep " + kept_whole_at(perch, file.name).string());
            }
        });
    }
    // Empty once everything went, so that the next check finds no folder to list.
    ::unlinkat(perch.fd(), std::string(claimed_dir_name).c_str(), AT_REMOVEDIR);
}

} // namespace vesk
