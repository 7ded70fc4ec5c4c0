#include "inbox.hpp"

#include "homes.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>

namespace vesk {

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

std::vector<inbox_entry> list_inbox(const directory& inbox_dir) {
    std::vector<inbox_entry> entries;
    inbox_dir.each_entry([&](std::string_view name, unsigned char type) {
        const std::string_view own = name;
        const bool claimed = name.ends_with(claimed_suffix);
        if (claimed) {
            name.remove_suffix(claimed_suffix.size());
        }
        if (!has_msg_extension(name)) {
            return;
        }
        bool is_dir = type == DT_DIR;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(inbox_dir.fd(), std::string(own).c_str(), &st,
                               AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(st.st_mode);
        }
        if (!is_dir) {
            entries.push_back({std::string(name), claimed});
        }
    });
    // Oldest first, ties by name; a claimed file before an unclaimed one of the same name,
    // which can only be a newer message written under a reused name.
    std::sort(entries.begin(), entries.end(), [](const inbox_entry& a, const inbox_entry& b) {
        return a.name != b.name ? arrives_before(a.name, b.name) : a.claimed > b.claimed;
    });
    return entries;
}

void take_inbox(const directory& perch, output_batch& out, taken_files& taken,
                const warn_fn& warn) {
    auto& inbox = taken.inbox;
    struct stat st {};
    if (::fstatat(perch.fd(), std::string(inbox_dir_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        return; // no inbox, and no exception for the common case
    }
    try {
        inbox.emplace(perch, inbox_dir_name);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
            warn(e.what());
        }
        return;
    }
    std::vector<inbox_entry> entries;
    if (!try_step(warn, [&] { entries = list_inbox(*inbox); })) {
        out.unreadable = true;
        return;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const std::string claimed = entry.name + std::string(claimed_suffix);
        // A message written under the name of one still claimed must not replace it; it waits
        // for the next check.
        const bool name_taken = i > 0 && entries[i - 1].name == entry.name;
        if (out.waiting > 0 || name_taken) {
            ++out.waiting;
            continue;
        }
        if (!entry.claimed) {
            bool renamed = false;
            if (!try_step(warn, [&] { renamed = rename_at(*inbox, entry.name, claimed); })) {
                warn("left " + (*inbox / entry.name).string() + " in place: it cannot be claimed");
                taken.left_alone.push_back(entry.name);
                continue;
            }
            if (!renamed) {
                continue; // taken away by its writer since the listing
            }
        }
        std::optional<std::string> content;
        try {
            content = read_file_at(*inbox, claimed, inbox_file_limit);
        } catch (const std::system_error& e) {
            warn(e.what());
            const std::string aside = entry.name + std::string(unreadable_suffix);
            if (try_step(warn, [&] { rename_at(*inbox, claimed, aside); })) {
                warn("moved " + (*inbox / entry.name).string() + " aside to " +
                     (*inbox / aside).string());
            } else {
                taken.left_alone.push_back(entry.name);
            }
            continue;
        }
        if (!content) {
            continue;
        }
        const auto parsed = parse_inbox_message(*content);
        if (!out.try_add(parsed.sender, parsed.body)) {
            // Left for the next check under its own name, as its writer left it; should a newer
            // file have taken that name meanwhile, it stays claimed, and the next check takes it.
            try_step(warn, [&] { rename_noreplace_at(*inbox, claimed, entry.name); });
            ++out.waiting;
            continue;
        }
        taken.claimed.push_back(claimed);
    }
}

bool inbox_has_messages(const directory& perch, const taken_files& taken) noexcept {
    try {
        std::optional<directory> opened;
        if (!taken.inbox) {
            struct stat st {};
            if (::fstatat(perch.fd(), std::string(inbox_dir_name).c_str(), &st,
                          AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT) {
                return false;
            }
            opened.emplace(perch, inbox_dir_name);
        }
        const directory& inbox = taken.inbox ? *taken.inbox : *opened;
        for (const auto& entry : list_inbox(inbox)) {
            if (std::find(taken.left_alone.begin(), taken.left_alone.end(), entry.name) ==
                taken.left_alone.end()) {
                return true;
            }
        }
        return false;
    } catch (const std::system_error& e) {
        const auto code = e.code();
        return code != std::errc::no_such_file_or_directory && code != std::errc::not_a_directory &&
               code != std::errc::too_many_symbolic_link_levels;
    } catch (...) {
        return true;
    }
}

void put_back(const taken_files& taken, const warn_fn& warn) {
    for (const auto& name : taken.claimed) {
        // Never over a newer file of the same name: then it stays claimed for the next check.
        try_step(warn, [&] {
            rename_noreplace_at(
                *taken.inbox, name,
                std::string_view(name).substr(0, name.size() - claimed_suffix.size()));
        });
    }
}

void remove_handed_over(const taken_files& taken, const warn_fn& warn) {
    for (const auto& name : taken.claimed) {
        try_step(warn, [&] { remove_marker_at(*taken.inbox, name); });
    }
}

} // namespace vesk
