#include "commands.hpp"

#include "files.hpp"
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"
#include "session_cache.hpp"
#include "spool.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <poll.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vesk {
namespace {

constexpr std::size_t inbox_file_limit = max_body_bytes + 64 * 1024;

std::int64_t now_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// Expired when created_at + ttl_seconds lies in the past; written so that no sum can overflow.
bool expired(const spool_row& row, std::int64_t now) {
    return row.ttl_seconds > 0 && row.created_at < now - row.ttl_seconds;
}

std::filesystem::path resolve_perch(const hook_request& request, const hook_payload& payload,
                                    const warn_fn& warn) {
    auto session =
        choose_session(payload, request.env_session ? request.env_session->c_str() : nullptr, warn);
    if (!session) {
        throw std::runtime_error("no session id: the hook payload has none and VESK_SESSION_ID is "
                                 "not set");
    }
    if (!path_exists(request.home.root())) {
        throw std::runtime_error("data home " + request.home.root().string() + " does not exist");
    }
    if (!path_exists(request.home.agents_dir())) {
        throw std::runtime_error("no agents directory " + request.home.agents_dir().string());
    }
    auto agent = find_agent(request.home, *session, warn);
    if (!agent) {
        throw std::runtime_error("no agent has session " + *session);
    }
    return request.home.perch(*agent);
}

void write_output(int fd, std::string_view line) {
    while (!line.empty()) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n >= 0) {
            line.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The host may hand over a non-blocking pipe; wait until it takes more.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        throw std::system_error(errno, std::generic_category(), "cannot write hook output");
    }
}

// Runs `step`, turning a failure into a warning; returns whether it succeeded.
template <typename Step> bool try_step(const warn_fn& warn, Step&& step) {
    try {
        step();
        return true;
    } catch (const std::system_error& e) {
        warn(e.what());
    } catch (const spool_error& e) {
        warn(e.what());
    }
    return false;
}

// Hands everything waiting in the perch to the host, under the perch's lock so that no other
// hook-check takes the same messages. Spool rows are marked delivered inside a transaction that
// commits only after the output was written: a write that fails, or a process killed before the
// commit, leaves them pending (at-least-once). The waiting marker is cleared only once the host
// has the messages, and while the spool's write lock still keeps deliveries out, so a delivery
// this drain did not see always leaves the marker up.
void drain(const std::filesystem::path& perch, std::string_view event, int out_fd,
           const warn_fn& warn) {
    directory_lock lock(perch);
    if (!lock.try_lock_for(std::chrono::milliseconds(spool_busy_timeout_ms))) {
        warn("another hook-check has held " + perch.string() + " for more than " +
             std::to_string(spool_busy_timeout_ms) + " ms; messages left waiting");
        return;
    }

    bool left_waiting = false;
    std::vector<message> messages;

    const auto spool_file = perch / spool_file_name;
    bool spool_existed = false;
    // Declared in this order so the transaction ends before its connection closes.
    std::optional<spool> db;
    std::optional<spool_transaction> transaction;
    bool spool_ok = try_step(warn, [&] {
        // A hook only reads; it never creates a spool nobody asked for.
        spool_existed = path_exists(spool_file);
        if (!spool_existed) {
            return;
        }
        db.emplace(spool_file, spool::open_mode::existing);
        transaction.emplace(*db);
        // Once per spool; harmless when it fails (the pending rows are found without it).
        db->ensure_pending_index();
        const auto now = now_seconds();
        std::vector<std::int64_t> ids;
        for (auto& row : db->pending()) {
            ids.push_back(row.id);
            // Expired rows are retired with the rest, unprinted.
            if (!expired(row, now)) {
                messages.push_back({std::move(row.from_id), std::move(row.body)});
            }
        }
        // Before printing, so a spool that cannot record the hand-over (a read-only perch, a full
        // disk) prints nothing rather than the same messages on every prompt.
        db->mark_delivered(ids);
    });
    if (!spool_ok) {
        transaction.reset();
        db.reset();
        messages.clear();
        left_waiting = true;
    }

    std::vector<std::filesystem::path> taken;
    std::vector<std::filesystem::path> files;
    if (!try_step(warn, [&] { files = list_inbox(perch / inbox_dir_name); })) {
        left_waiting = true;
    }
    for (const auto& file : files) {
        std::optional<std::string> content;
        if (!try_step(warn, [&] { content = read_file(file, inbox_file_limit); })) {
            left_waiting = true;
            continue;
        }
        if (!content) {
            continue; // removed by its writer since the listing
        }
        auto parsed = parse_inbox_message(*content);
        messages.push_back({std::move(parsed.sender), std::move(parsed.body)});
        taken.push_back(file);
    }

    if (!messages.empty()) {
        write_output(out_fd, render_hook_output(event, messages));
    }
    const auto marker = perch / messages_marker_name;
    if (!left_waiting) {
        try_step(warn, [&] { remove_marker(marker); });
        // A spool that appeared during the drain holds rows this drain never saw.
        if (!spool_existed) {
            try_step(warn, [&] {
                if (path_exists(spool_file)) {
                    create_marker(marker);
                }
            });
        }
    }
    if (transaction) {
        if (!try_step(warn, [&] { transaction->commit(); })) {
            // Printed but still pending: they will be printed again rather than lost.
            try_step(warn, [&] { create_marker(marker); });
        }
    }
    for (const auto& file : taken) {
        // One left behind is printed again rather than lost.
        try_step(warn, [&] { remove_file(file); });
    }
}

} // namespace

void hook_check(const hook_request& request, int out_fd, const warn_fn& warn) {
    const auto payload = parse_hook_payload(request.payload, warn);
    const auto perch = resolve_perch(request, payload, warn);
    const std::string_view event = payload.event ? *payload.event : default_hook_event;

    try_step(warn, [&] { remove_marker(perch / idle_marker_name); });
    drain(perch, event, out_fd, warn);
}

void hook_idle(const hook_request& request, const warn_fn& warn) {
    const auto payload = parse_hook_payload(request.payload, warn);
    const auto perch = resolve_perch(request, payload, warn);
    create_marker(perch / idle_marker_name);
}

std::int64_t deliver(const data_home& home, std::string_view agent, std::string_view sender,
                     std::string body) {
    if (sender.empty()) {
        throw usage_error("sender must not be empty");
    }
    const auto perch = home.perch(agent);
    if (body.ends_with('\n')) {
        body.pop_back();
    }
    if (body.size() > max_body_bytes) {
        throw std::runtime_error("message body is larger than " + std::to_string(max_body_bytes) +
                                 " bytes");
    }
    const auto info = perch / info_file_name;
    if (!path_exists(info)) {
        throw std::runtime_error("no agent " + std::string(agent) + ": " + info.string() +
                                 " does not exist");
    }
    spool db(perch / spool_file_name, spool::open_mode::create);
    spool_transaction transaction(db);
    // In this transaction, so that a new spool costs no extra commit.
    db.ensure_pending_index();
    const auto id = db.insert(sender, body, now_seconds(), 0);
    // Raised before the row becomes visible and under the spool's write lock, which a hook-check
    // holds while it clears the marker: a committed row always has its marker, even if this
    // process dies right after the commit.
    create_marker(perch / messages_marker_name);
    transaction.commit();
    return id;
}

} // namespace vesk
