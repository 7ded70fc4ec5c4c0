#include "commands.hpp"

#include "files.hpp"
#include "handover_ledger.hpp"
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"
#include "perch_scan.hpp"
#include "session_cache.hpp"
#include "spool.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

static_assert(inbox_read_limit >= max_body_bytes + 64 * 1024,
              "an inbox file holds any body deliver takes");

// Rows marked in one transaction when the disk is too full for all of them at once.
constexpr std::size_t marking_chunk = 32;

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

hook_payload payload_of(const hook_request& request) {
    if (request.payload_fd >= 0) {
        return read_hook_payload(request.payload_fd);
    }
    return parse_hook_payload(request.payload);
}

struct hook_target {
    std::filesystem::path perch;
    hook_subject subject;
};

// The perch of the hook's agent, in the resolved `home`, and what the payload asks of it;
// std::nullopt, with a warning, when the hook acts for nobody or no agent has the session. Not an
// exception: a host session that is no agent is common, and the first exception a static program
// throws costs milliseconds of unwinder set-up.
std::optional<hook_target> target_of(const hook_request& request, const warn_fn& warn) {
    const auto payload = payload_of(request);
    auto subject =
        subject_of(payload, request.env_session ? request.env_session->c_str() : nullptr, warn);
    if (!subject.session) {
        if (payload.state != hook_payload::status::unreadable &&
            payload.session.type == json_member::kind::absent) {
            warn("no session id: the hook payload has none and VESK_SESSION_ID is not set");
        }
        return std::nullopt;
    }
    const auto home = request.home.resolved();
    auto agent = find_agent(home, *subject.session, warn);
    if (!agent) {
        warn("no agent has session " + *subject.session);
        return std::nullopt;
    }
    return hook_target{home.perch(*agent), std::move(subject)};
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

// The bytes a journal (or a write-ahead log) takes to mark `rows` rows of a spool of
// `spool_bytes` in pages of `page` bytes, on a file system of `block`-byte blocks. Each row
// marked touches its table page and the page of its entry in the pending index; a few more cover
// interior pages, the freelist and the header. A page in the journal or the log carries a header
// of its own, and the journal never holds more pages than the spool has.
std::uint64_t journal_bytes(std::uint64_t rows, std::uint64_t spool_bytes, std::uint64_t page,
                            std::uint64_t block) {
    const std::uint64_t frame = page + 64;
    const std::uint64_t pages = std::min(spool_bytes / page + 1, 2 * rows + 8);
    return (pages + 4) * frame + 4 * block;
}

// Whether the file system has room to mark `rows` rows delivered. SQLite first copies every
// page it changes to a journal beside the spool (or appends it to the write-ahead log of a spool
// in that mode), so on a full disk the marking fails after the messages were printed, and they
// would be printed again on every prompt until space is freed. Asked before printing: a check
// that cannot record prints nothing and warns. Counted with the spool's own page size, whatever
// the writer that made it chose; asked only when the room is short of what the largest pages
// SQLite allows would need, so a disk with room costs the check one system call.
void require_room(const directory& perch, spool& db, std::size_t rows) {
    struct statvfs fs {};
    if (::fstatvfs(perch.fd(), &fs) != 0) {
        return; // nothing to measure; the marking itself reports what goes wrong
    }
    const std::uint64_t block = std::max<std::uint64_t>(fs.f_frsize, 512);
    // The superuser may also write into the blocks reserved for it.
    const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    const std::uint64_t free_bytes = blocks * fs.f_frsize;
    constexpr std::uint64_t largest_page = 65536;
    if (free_bytes >=
        journal_bytes(rows, std::numeric_limits<std::uint64_t>::max(), largest_page, block)) {
        return;
    }
    struct stat spool_st {};
    if (::fstatat(perch.fd(), std::string(spool_file_name).c_str(), &spool_st,
                  AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const std::uint64_t needed = journal_bytes(rows, static_cast<std::uint64_t>(spool_st.st_size),
                                               std::max<std::uint64_t>(db.page_size(), 512), block);
    if (free_bytes < needed) {
        throw std::system_error(ENOSPC, std::generic_category(),
                                "cannot record deliveries in " +
                                    (perch / spool_file_name).string() + " (" +
                                    std::to_string(free_bytes) + " bytes free, " +
                                    std::to_string(needed) + " needed); messages left waiting");
    }
}

// What a check retires unprinted: the expired rows up to `last_id`, as of `now`.
struct expiry {
    std::size_t rows = 0;
    std::int64_t last_id = 0;
    std::int64_t now = 0;
};

// Marks `ids` delivered, a transaction per chunk of `chunk` rows, and retires expired rows;
// returns the ids not marked. Throws spool_error when the first transaction fails.
std::vector<std::int64_t> mark_in_chunks(spool& db, const std::vector<std::int64_t>& ids,
                                         const expiry& expired, std::size_t chunk) {
    bool retire = expired.rows > 0;
    std::size_t done = 0;
    try {
        while (done < ids.size() || retire) {
            const std::size_t n = std::min(chunk, ids.size() - done);
            spool_transaction marking(db);
            db.mark_delivered(std::span(ids).subspan(done, n));
            if (retire && done + n == ids.size()) {
                db.retire_expired(expired.now, expired.last_id);
                retire = false;
            }
            marking.commit();
            done += n;
        }
    } catch (const spool_error&) {
        if (done == 0) {
            throw;
        }
    }
    return {ids.begin() + static_cast<std::ptrdiff_t>(done), ids.end()};
}

// Records the hand-over of `printed` rows (with the earlier ones of the ledger, and the retiring
// of expired rows) in the spool; what the spool cannot take now goes into the ledger, so no later
// check prints it again. Returns false when neither could record the rows printed.
bool record_hand_over(const directory& perch, spool& db, const struct stat& spool_st,
                      handover_ledger& ledger, const std::vector<std::int64_t>& printed,
                      const expiry& expired, const warn_fn& warn) {
    std::vector<std::int64_t> all = printed;
    all.insert(all.end(), ledger.ids().begin(), ledger.ids().end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<std::int64_t> left;
    try {
        try {
            left = mark_in_chunks(db, all, expired, all.size() + 1);
        } catch (const spool_error& e) {
            if (!e.disk_full()) {
                throw;
            }
            // Small transactions need small journals: on a disk with little room left they
            // may still go through where one large one cannot.
            left = mark_in_chunks(db, all, expired, marking_chunk);
        }
    } catch (const spool_error& e) {
        warn(e.what());
        left = all;
    }
    if (left.empty()) {
        if (!ledger.clear(perch)) {
            warn("cannot remove " + (perch / ledger_name).string() +
                 "; its rows are marked delivered already");
        }
        return true;
    }
    std::vector<std::int64_t> unrecorded;
    std::set_difference(left.begin(), left.end(), ledger.ids().begin(), ledger.ids().end(),
                        std::back_inserter(unrecorded));
    if (unrecorded.empty()) {
        return true;
    }
    try {
        ledger.add(perch, spool_st, unrecorded);
        warn("the spool " + (perch / spool_file_name).string() +
             " is held by another process; the messages handed over are recorded in " +
             (perch / ledger_name).string() + " and marked delivered when it lets go");
        return true;
    } catch (const std::system_error& e) {
        warn(e.what());
        return false;
    }
}

// Hands what waits in the perch to the host, under the perch's lock so that no other hook-check
// takes the same messages. The spool is read in a short transaction that keeps no writer out,
// printed without holding it (a host that reads slowly must not keep deliveries out), and the
// rows printed are then marked delivered by id: a write that fails, or a process killed before
// the mark, leaves them pending (at-least-once); a spool another process holds too long is marked
// later through the ledger. A spool that cannot be read hands over nothing at all, the inbox
// included, whose files come after its rows. The waiting marker is cleared last, and only inside
// a transaction that finds nothing pending, so no kill and no delivery leaves a pending row
// without it.
void drain(const directory& perch, std::string_view event, int out_fd, const warn_fn& warn) {
    directory_lock lock(perch);
    if (!lock.try_lock_for(hook_wait)) {
        warn("another hook-check has held " + perch.path().string() + " for more than " +
             std::to_string(hook_wait.count()) + " ms; messages left waiting");
        return;
    }

    output_batch out(event);
    struct stat spool_st {};
    // A hook only reads; it never creates a spool nobody asked for.
    const bool spool_existed = ::fstatat(perch.fd(), std::string(spool_file_name).c_str(),
                                         &spool_st, AT_SYMLINK_NOFOLLOW) == 0;
    std::optional<spool> db;
    handover_ledger ledger;
    std::vector<std::int64_t> ids;
    expiry expired{.now = now_seconds()};
    if (spool_existed) {
        const bool read = try_step(warn, [&] {
            db.emplace(perch / spool_file_name, spool::open_mode::existing, hook_wait);
            require_writable(perch);
            ledger = handover_ledger::read(perch, spool_st);
            pending_page page;
            {
                spool_transaction reading(*db, spool_transaction::kind::reading);
                // Once per spool, before anything is printed: a spool another writer made has
                // only the table. Harmless when it fails (the pending rows are found without it).
                db->ensure_pending_index();
                page = db->read_page(check_budget_bytes, expired.now, ledger.ids(),
                                     check_output_limit);
                reading.commit();
            }
            expired.rows = page.expired;
            expired.last_id = page.last_seen;
            for (const auto& row : page.rows) {
                if (out.waiting > 0) {
                    ++out.waiting; // older rows go first: once one waits, the rest wait too
                    continue;
                }
                const std::string kept =
                    (perch / spool_file_name).string() + ", row " + std::to_string(row.id);
                if (out.add({row.from_id, row.body, row.from_size, row.body_size, kept}) ==
                    output_batch::added::no_room) {
                    ++out.waiting;
                } else {
                    ids.push_back(row.id);
                }
            }
            out.waiting += static_cast<std::size_t>(page.more);
            if (!ids.empty() || expired.rows > 0 || !ledger.empty()) {
                require_room(perch, *db, ids.size() + ledger.ids().size() + expired.rows);
            }
        });
        if (!read) {
            warn("nothing handed over: the spool cannot be read now, and the inbox's messages "
                 "come after its own; everything waits for the next check");
            return;
        }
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
    if (db && (!ids.empty() || expired.rows > 0 || !ledger.empty())) {
        recorded = record_hand_over(perch, *db, spool_st, ledger, ids, expired, warn);
    }
    remove_handed_over(perch, taken, warn);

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
            if (!db->has_pending(ledger.ids())) {
                remove_marker_at(perch, messages_marker_name);
                // Inbox writers take no lock: one that renamed its file in after this check
                // listed the inbox raised the marker before it was removed just now.
                if (inbox_has_messages(perch)) {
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
            inbox_has_messages(perch)) {
            create_marker_at(perch, messages_marker_name);
        }
    });
}

bool shows_context(std::string_view event) {
    return std::find(std::begin(context_events), std::end(context_events), event) !=
           std::end(context_events);
}

// Why no hook-check could find the agent whose perch is `perch`; empty when one can.
std::string unfindable_because(const directory& perch) {
    std::optional<std::string> text;
    try {
        text = read_file_at(perch, info_file_name, info_limit);
    } catch (const std::system_error& e) {
        return e.code() == std::errc::file_too_large
                   ? "its " + std::string(info_file_name) + " is larger than " +
                         std::to_string(info_limit) + " bytes"
                   : std::string(e.what());
    }
    if (!text) {
        return (perch / info_file_name).string() + " does not exist";
    }
    const std::string problem = registration_problem(*text);
    return problem.empty() ? problem : "its " + std::string(info_file_name) + ": " + problem;
}

} // namespace

void hook_check(const hook_request& request, int out_fd, const warn_fn& warn) {
    const auto target = target_of(request, warn);
    if (!target) {
        return;
    }
    const directory perch(target->perch, /*follow=*/false);
    // Whatever the event, the agent is busy now.
    try_step(warn, [&] { remove_marker_at(perch, idle_marker_name); });
    if (!target->subject.event_usable) {
        warn("hook event name is not a string; messages left waiting");
        return;
    }
    const std::string_view event = target->subject.event;
    if (!shows_context(event)) {
        warn("hook event '" + std::string(event) +
             "' does not show its context to the agent; messages left waiting");
        return;
    }
    drain(perch, event, out_fd, warn);
}

void hook_idle(const hook_request& request, const warn_fn& warn) {
    const auto target = target_of(request, warn);
    if (!target) {
        return;
    }
    const directory perch(target->perch, /*follow=*/false);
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
    // A message for an agent no hook-check can find would pile up unseen.
    if (const std::string why = unfindable_because(*perch); !why.empty()) {
        throw std::runtime_error("agent " + std::string(agent) +
                                 " cannot be found by any hook-check: " + why + "; nothing queued");
    }
    std::optional<spool::owner> owner;
    if (::geteuid() == 0) {
        struct stat st {};
        if (::fstat(perch->fd(), &st) == 0) {
            owner = spool::owner{st.st_uid, st.st_gid};
        }
    }
    spool db(*perch / spool_file_name, spool::open_mode::create, deliver_wait, owner);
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
