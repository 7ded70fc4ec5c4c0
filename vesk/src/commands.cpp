#include "commands.hpp"

#include "files.hpp"
#include "hook_output.hpp"
#include "hook_payload.hpp"
#include "inbox.hpp"
#include "session_cache.hpp"
#include "spool.hpp"

#include <cerrno>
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

// Returns true when something may still wait for the agent (a spool or file it could not read).
bool drain(const std::filesystem::path& perch, std::string_view event, int out_fd,
           const warn_fn& warn) {
    bool left_waiting = false;
    std::vector<message> messages;
    std::vector<std::int64_t> delivered_ids;
    std::vector<std::int64_t> expired_ids;

    // Declared in this order so the transaction ends before its connection closes.
    std::optional<spool> db;
    std::optional<spool_transaction> transaction;
    bool spool_ok = try_step(warn, [&] {
        const auto file = perch / spool_file_name;
        // A hook only reads; it never creates a spool nobody asked for.
        if (!path_exists(file)) {
            return;
        }
        db.emplace(file, spool::open_mode::existing);
        transaction.emplace(*db);
        const auto now = now_seconds();
        for (auto& row : db->pending()) {
            if (expired(row, now)) {
                expired_ids.push_back(row.id);
            } else {
                delivered_ids.push_back(row.id);
                messages.push_back({std::move(row.from_id), std::move(row.body)});
            }
        }
    });
    if (!spool_ok) {
        transaction.reset();
        db.reset();
        messages.clear();
        delivered_ids.clear();
        expired_ids.clear();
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
            continue; // taken by someone else since the listing
        }
        auto parsed = parse_inbox_message(*content);
        messages.push_back({std::move(parsed.sender), std::move(parsed.body)});
        taken.push_back(file);
    }

    if (!messages.empty()) {
        write_output(out_fd, render_hook_output(event, messages));
    }
    if (transaction && !(delivered_ids.empty() && expired_ids.empty())) {
        db->mark_delivered(delivered_ids);
        db->mark_delivered(expired_ids);
        transaction->commit();
    }
    for (const auto& file : taken) {
        if (!try_step(warn, [&] { remove_file(file); })) {
            left_waiting = true; // it will be shown again rather than lost
        }
    }
    return left_waiting;
}

} // namespace

void hook_check(const hook_request& request, int out_fd, const warn_fn& warn) {
    const auto payload = parse_hook_payload(request.payload, warn);
    const auto perch = resolve_perch(request, payload, warn);
    const std::string_view event = payload.event ? *payload.event : default_hook_event;

    try_step(warn, [&] { remove_marker(perch / idle_marker_name); });
    // Cleared before draining, so that a delivery landing during the drain raises it again.
    bool had_marker = false;
    try_step(warn, [&] { had_marker = remove_marker(perch / messages_marker_name); });

    // A drain that could not hand everything over leaves the marker as it found it.
    bool left_waiting = true;
    try {
        left_waiting = drain(perch, event, out_fd, warn);
    } catch (...) {
        if (had_marker) {
            try_step(warn, [&] { create_marker(perch / messages_marker_name); });
        }
        throw;
    }
    if (left_waiting && had_marker) {
        try_step(warn, [&] { create_marker(perch / messages_marker_name); });
    }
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
    const auto id = db.insert(sender, body, now_seconds(), 0);
    create_marker(perch / messages_marker_name);
    return id;
}

} // namespace vesk
