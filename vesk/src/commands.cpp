#include "commands.hpp"

#include "files.hpp"
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"
#include "session_cache.hpp"
#include "spool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

static_assert(inbox_file_limit >= max_body_bytes + 64 * 1024,
              "an inbox file holds any body deliver takes");

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

hook_payload payload_of(const hook_request& request, const warn_fn& warn) {
    if (request.payload_fd >= 0) {
        return read_hook_payload(request.payload_fd, warn);
    }
    return parse_hook_payload(request.payload, warn);
}

// The perch of the session's agent, in the resolved `home`; std::nullopt, with a warning, when no
// agent has the session. Not an exception: a host session that is no agent is common, and the
// first exception a static program throws costs milliseconds of unwinder set-up.
std::optional<std::filesystem::path> perch_of(const data_home& home, const hook_payload& payload,
                                              const hook_request& request, const warn_fn& warn) {
    auto session =
        choose_session(payload, request.env_session ? request.env_session->c_str() : nullptr, warn);
    if (!session) {
        warn("no session id: the hook payload has none and VESK_SESSION_ID is not set");
        return std::nullopt;
    }
    auto agent = find_agent(home, *session, warn);
    if (!agent) {
        warn("no agent has session " + *session);
        return std::nullopt;
    }
    return home.perch(*agent);
}

void write_output(int fd, std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = retry_on_eintr([&] { return ::write(fd, line.data(), line.size()); });
        if (n >= 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EAGAIN) { // EWOULDBLOCK has the same value on Linux
            // The host may hand over a non-blocking pipe; wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (retry_on_eintr([&] { return ::poll(&p, 1, -1); }) >= 0) {
                continue;
            }
        }
        throw std::system_error(errno, std::generic_category(), "cannot write hook output");
    }
}

// Whether the spool can record a hand-over. Asked before printing, so that a spool in a
// read-only perch prints nothing rather than the same messages on every prompt.
void require_writable(const directory& perch) {
    for (const std::string& name : {std::string("."), std::string(spool_file_name)}) {
        if (::faccessat(perch.fd(), name.c_str(), W_OK, AT_EACCESS) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot record deliveries in " +
                                        (perch / spool_file_name).string());
        }
    }
}

// Whether the file system has room to mark `rows` rows delivered. SQLite first copies every
// page it changes to a rollback journal beside the spool, so on a full disk the marking fails
// after the messages were printed, and they would be printed again on every prompt until space
// is freed. Asked before printing: a check that cannot record prints nothing and warns.
void require_room(const directory& perch, std::size_t rows) {
    // The spool's page size (SQLite's default, which the tool never changes). Each row marked
    // touches its table page and an index page; a few more cover interior pages, the journal's
    // header and the index a first marking creates. The journal never holds more than the spool.
    constexpr std::uint64_t page = 4096;
    struct stat spool_st {};
    struct statvfs fs {};
    if (::fstatat(perch.fd(), std::string(spool_file_name).c_str(), &spool_st,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatvfs(perch.fd(), &fs) != 0) {
        return; // nothing to measure; the marking itself reports what goes wrong
    }
    const auto spool_size = static_cast<std::uint64_t>(spool_st.st_size);
    const std::uint64_t needed =
        std::min<std::uint64_t>(spool_size, (2 * rows + 4) * page) + 4 * page;
    // The superuser may also write into the blocks reserved for it.
    const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    const std::uint64_t free_bytes = blocks * fs.f_frsize;
    if (free_bytes < needed) {
        throw std::system_error(ENOSPC, std::generic_category(),
                                "cannot record deliveries in " +
                                    (perch / spool_file_name).string() + " (" +
                                    std::to_string(free_bytes) + " bytes free, " +
                                    std::to_string(needed) + " needed); messages left waiting");
    }
}

// Hands what waits in the perch to the host, under the perch's lock so that no other hook-check
// takes the same messages. The spool is read in a short transaction, printed without holding
// it (a host that reads slowly must not keep deliveries out), and the rows printed are then
// marked delivered by id: a write that fails, or a process killed before the mark, leaves them
// pending (at-least-once). The waiting marker is cleared last, and only inside a transaction
// that finds nothing pending, so no kill and no delivery leaves a pending row without it.
void drain(const directory& perch, std::string_view event, int out_fd, const warn_fn& warn) {
    directory_lock lock(perch);
    if (!lock.try_lock_for(std::chrono::milliseconds(spool_busy_timeout_ms))) {
        warn("another hook-check has held " + perch.path().string() + " for more than " +
             std::to_string(spool_busy_timeout_ms) + " ms; messages left waiting");
        return;
    }

    output_batch out(event);
    const auto spool_file = perch / spool_file_name;
    bool spool_existed = false;
    std::optional<spool> db;
    std::vector<std::int64_t> ids;
    const bool spool_ok = try_step(warn, [&] {
        struct stat st {};
        // A hook only reads; it never creates a spool nobody asked for.
        spool_existed = ::fstatat(perch.fd(), std::string(spool_file_name).c_str(), &st,
                                  AT_SYMLINK_NOFOLLOW) == 0;
        if (!spool_existed) {
            return;
        }
        db.emplace(spool_file, spool::open_mode::existing);
        require_writable(perch);
        pending_page page;
        {
            // Holds the write lock only while reading one page.
            spool_transaction reading(*db);
            page = db->read_page(check_budget_bytes, now_seconds());
            reading.commit();
        }
        for (auto& row : page.rows) {
            if (row.expired) {
                ids.push_back(row.id); // retired unprinted
            } else if (out.waiting == 0 && out.try_add(row.from_id, row.body)) {
                ids.push_back(row.id);
            } else {
                ++out.waiting; // older rows go first: once one waits, the rest wait too
            }
        }
        out.waiting += static_cast<std::size_t>(page.more);
        if (!ids.empty()) {
            require_room(perch, ids.size());
        }
    });
    if (!spool_ok) {
        db.reset();
        ids.clear();
        out = output_batch(event);
        out.unreadable = true;
    }

    taken_files taken;
    take_inbox(perch, out, taken, warn);

    if (!out.empty()) {
        try {
            write_output(out_fd, out.line());
        } catch (const std::system_error&) {
            // Nothing was handed over: the files go back under their own names.
            put_back(taken, warn);
            throw;
        }
    }

    bool recorded = true;
    if (db && !ids.empty()) {
        recorded = try_step(warn, [&] {
            spool_transaction marking(*db);
            // Once per spool; harmless when it fails (the pending rows are found without it).
            db->ensure_pending_index();
            db->mark_delivered(ids);
            marking.commit();
        });
    }
    remove_handed_over(taken, warn);

    if (!recorded || out.waiting > 0) {
        try_step(warn, [&] { create_marker_at(perch, messages_marker_name); });
        return;
    }
    if (out.unreadable) {
        return; // what could not be read may still wait: the marker stays as it is
    }
    struct stat marker {};
    if (::fstatat(perch.fd(), std::string(messages_marker_name).c_str(), &marker,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        return; // nothing to clear; one raised from now on belongs to a newer delivery
    }
    if (db) {
        try_step(warn, [&] {
            // Deliveries raise the marker under the same lock before they commit.
            spool_transaction clearing(*db);
            if (!db->has_pending()) {
                remove_marker_at(perch, messages_marker_name);
                // Inbox writers take no lock: one that renamed its file in after this check
                // listed the inbox raised the marker before it was removed just now.
                if (inbox_has_messages(perch, taken)) {
                    create_marker_at(perch, messages_marker_name);
                }
            }
            clearing.commit();
        });
        return;
    }
    try_step(warn, [&] {
        remove_marker_at(perch, messages_marker_name);
        // A spool that appeared during the drain holds rows this drain never saw, and an inbox
        // file renamed in after the inbox was listed raised the marker before it was removed.
        struct stat st {};
        if (::fstatat(perch.fd(), std::string(spool_file_name).c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
                0 ||
            inbox_has_messages(perch, taken)) {
            create_marker_at(perch, messages_marker_name);
        }
    });
}

bool shows_context(std::string_view event) {
    return std::find(std::begin(context_events), std::end(context_events), event) !=
           std::end(context_events);
}

} // namespace

void hook_check(const hook_request& request, int out_fd, const warn_fn& warn) {
    const auto payload = payload_of(request, warn);
    const auto perch_path = perch_of(request.home.resolved(), payload, request, warn);
    if (!perch_path) {
        return;
    }
    const directory perch(*perch_path, /*follow=*/false);
    // Whatever the event, the agent is busy now.
    try_step(warn, [&] { remove_marker_at(perch, idle_marker_name); });
    if (payload.event_unreadable) {
        warn("hook event name is not a string; messages left waiting");
        return;
    }
    const std::string_view event = payload.event ? *payload.event : default_hook_event;
    if (!shows_context(event)) {
        warn("hook event '" + std::string(event) +
             "' does not show its context to the agent; messages left waiting");
        return;
    }
    drain(perch, event, out_fd, warn);
}

void hook_idle(const hook_request& request, const warn_fn& warn) {
    const auto payload = payload_of(request, warn);
    const auto perch_path = perch_of(request.home.resolved(), payload, request, warn);
    if (!perch_path) {
        return;
    }
    const directory perch(*perch_path, /*follow=*/false);
    create_marker_at(perch, idle_marker_name);
}

std::int64_t deliver(const data_home& home, std::string_view agent, std::string_view sender,
                     std::string body) {
    if (sender.empty()) {
        throw usage_error("sender must not be empty");
    }
    home.perch(agent); // refuses an unsafe name before anything touches the file system
    if (body.ends_with('\n')) {
        body.pop_back();
    }
    if (body.empty()) {
        throw std::runtime_error("message body is empty; nothing queued");
    }
    if (body.size() > max_body_bytes) {
        throw std::runtime_error("message body is larger than " + std::to_string(max_body_bytes) +
                                 " bytes");
    }
    const auto resolved = [&] {
        try {
            return home.resolved();
        } catch (const std::system_error&) {
            throw;
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("no agent " + std::string(agent) + ": " + e.what());
        }
    }();
    const auto perch_path = resolved.perch(agent);
    std::optional<directory> perch;
    try {
        perch.emplace(perch_path, /*follow=*/false);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            throw std::runtime_error("no agent " + std::string(agent) + ": " +
                                     (perch_path / info_file_name).string() + " does not exist");
        }
        throw;
    }
    if (!regular_file_at(*perch, info_file_name)) {
        throw std::runtime_error("no agent " + std::string(agent) + ": " +
                                 (perch_path / info_file_name).string() +
                                 " does not exist or is not a regular file");
    }
    spool db(*perch / spool_file_name, spool::open_mode::create);
    spool_transaction transaction(db);
    // In this transaction, so that a new spool costs no extra commit.
    db.ensure_pending_index();
    const auto id = db.insert(sender, body, now_seconds(), 0);
    // Raised before the row becomes visible and under the spool's write lock, which a hook-check
    // holds while it clears the marker: a committed row always has its marker, even if this
    // process dies right after the commit.
    create_marker_at(*perch, messages_marker_name);
    transaction.commit();
    return id;
}

} // namespace vesk
