// A correct tool whose output budget is a few messages: hook-check hands over at most PAGE of
// the waiting messages, oldest first, and keeps .has-messages raised while any still waits.
// PAGE/FAULT gives it one fault of a hand-made tool instead: `text-order` sorts spool ids and
// inbox times as text (10 before 9), `drops-marker` clears .has-messages after every page,
// `marks-as-it-writes` writes its output in one part per message and marks each message (row
// delivered, inbox file removed) as soon as its part is written, before the output is whole;
// `waits-a-second` reads the spool as the real tool does (a read takes no writer's lock), waits
// only a second for a spool another process holds and, when it cannot mark what it printed,
// leaves it pending (so the next check prints it again);
// `inbox-ahead-of-held-spool` waits as briefly and, when it cannot read the spool, hands over the
// inbox's files all the same, ahead of the spool's rows that wait; `forgets-unclaimed` clears
// .has-messages though an inbox file it could not claim still waits.
//
// Everything but the hand-over is the real vesk's: deliver, hook-idle, the agent lookup and its
// session cache (a hook-check first runs the real one on a "Stop" payload for the same
// session, which looks the agent up, removes .idle-ready and consumes nothing), and every
// event that hands nothing over. The hand-over itself follows the real tool's locking, so that
// two checks running at once and deliveries meanwhile neither lose nor repeat a message: the
// perch's flock for the whole hand-over, each spool step in a BEGIN IMMEDIATE transaction, an
// inbox file claimed by a rename before it is read, printed before it is marked, and
// .has-messages cleared only inside a transaction that then finds nothing waiting.
#include "hook_output.hpp"
#include "io.hpp"
#include "modes.hpp"
#include "spool_db.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace variant {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view claimed_suffix = ".claimed";

struct paging_fault {
    bool text_order = false;
    bool drops_marker = false;
    bool marks_as_it_writes = false;
    bool inbox_ahead_of_held_spool = false;
    bool forgets_unclaimed = false;
    bool reads_unlocked = false;
};
paging_fault fault; // set once, from the mode's first word
// As long as the real tool's deliver waits at least, for the perch and the spool; hand-made
// tools that wait as briefly as a hook may wait a second.
std::chrono::milliseconds lock_wait = 5s;

void warn(const std::string& text) {
    try {
        write_all(2, "paging: " + text + "\n", "standard error");
    } catch (const std::system_error&) {
        // Nobody reads the warnings.
    }
}

struct request {
    bool hands;
    std::string event;
    std::string session;
};

// (hands over, event, session) of a payload this helper reads itself: a JSON object with a
// usable session, the environment's when the payload has no session_id member. Anything else
// (what its parser refuses, a session that is not a non-empty string) does not hand over here:
// the real tool, which reads every payload as the contract says, answers it.
request request_of(const std::string& payload, const std::string& env_session) {
    const auto json = nlohmann::ordered_json::parse(payload, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return {false, "", ""};
    }
    std::string session = env_session;
    if (const auto at = json.find("session_id"); at != json.end()) {
        if (!at->is_string() || at->get<std::string>().empty()) {
            return {false, "", ""};
        }
        session = at->get<std::string>();
    }
    const auto event = json.find("hook_event_name");
    if (event == json.end()) {
        return {true, "UserPromptSubmit", session};
    }
    return {hands_over(*event), event->is_string() ? event->get<std::string>() : "", session};
}

// The first perch in name order whose info.json carries the session.
std::optional<fs::path> perch_of(const std::string& session) {
    const fs::path agents = agents_folder();
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agents, error)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const fs::path perch = agents / name;
        std::error_code ignored;
        if (name.starts_with(".") || fs::is_symlink(perch, ignored) ||
            !fs::is_directory(perch, ignored)) {
            continue;
        }
        const auto text = read_file(perch / "info.json", true);
        if (!text) {
            continue;
        }
        const auto info = payload_json(*text);
        if (info && info->is_object() &&
            info->value("session_id", nlohmann::ordered_json()) == session) {
            return perch;
        }
    }
    return std::nullopt;
}

std::string own_name(std::string_view name) {
    if (name.ends_with(claimed_suffix)) {
        name.remove_suffix(claimed_suffix.size());
    }
    return std::string(name);
}

bool is_message_name(std::string_view name) {
    const std::string own = own_name(name);
    const auto dot = own.rfind('.');
    return dot != std::string::npos && dot > 0 && own.substr(dot + 1) == "msg";
}

// Inbox files by the time in their name, as numbers, ties (and names without one) by name.
bool arrives_before(const std::string& a, const std::string& b) {
    const auto key = [](const std::string& name) {
        const std::string own = own_name(name);
        const std::string head = own.substr(0, own.find('-'));
        const bool timed =
            !head.empty() && head.find_first_not_of("0123456789") == std::string::npos;
        std::string digits =
            timed ? head.substr(std::min(head.find_first_not_of('0'), head.size() - 1)) : "";
        return std::make_tuple(timed ? 0 : 1, digits.size(), digits, own);
    };
    return key(a) < key(b);
}

// The message files of the inbox (claimed ones included), oldest first.
std::vector<std::string> inbox_entries(const fs::path& inbox) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(inbox, error)) {
        std::error_code ignored;
        const std::string name = entry.path().filename();
        if (is_message_name(name) && fs::is_regular_file(entry.path(), ignored)) {
            names.push_back(name);
        }
    }
    if (fault.text_order) {
        std::sort(names.begin(), names.end());
    } else {
        std::sort(names.begin(), names.end(), arrives_before);
    }
    return names;
}

message parse_inbox(const std::string& content) {
    constexpr std::string_view prefix = "__REPLY_TO__:";
    if (!content.starts_with(prefix)) {
        return {"unknown", utf8_lossy(content)};
    }
    const std::string rest = content.substr(prefix.size());
    const auto line_end = rest.find('\n');
    std::string sender = rest.substr(0, line_end);
    const std::string body = line_end == std::string::npos ? "" : rest.substr(line_end + 1);
    if (sender.ends_with('\r')) {
        sender.pop_back();
    }
    return {sender.empty() ? "unknown" : utf8_lossy(sender), utf8_lossy(body)};
}

void touch(const fs::path& path) {
    std::ofstream(path, std::ios::app);
}

// Holds the perch's flock; waits for it as long as the real tool does.
class perch_lock {
public:
    explicit perch_lock(const fs::path& perch)
        : fd_(::open(perch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot open " + perch.string());
        }
        const auto deadline = std::chrono::steady_clock::now() + lock_wait;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() > deadline) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    ~perch_lock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    perch_lock(const perch_lock&) = delete;
    perch_lock& operator=(const perch_lock&) = delete;

    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

void drain_locked(const fs::path& perch, const std::string& event, std::size_t page) {
    const fs::path spool_path = perch / "spool.db";
    const fs::path inbox = perch / "inbox";
    const fs::path marker = perch / ".has-messages";
    std::optional<spool_db> db;
    std::vector<row> rows;
    long pending = 0;
    if (fs::exists(spool_path)) {
        try {
            db.emplace(spool_path, static_cast<int>(lock_wait.count()));
            db->transaction(
                [&] {
                    rows = db->run(std::string("SELECT id, from_id, body FROM messages WHERE "
                                               "delivered = 0 ORDER BY ") +
                                       (fault.text_order ? "CAST(id AS TEXT)" : "id") + " LIMIT ?1",
                                   {std::to_string(page)});
                    pending = std::stol(
                        db->run("SELECT COUNT(*) FROM messages WHERE delivered = 0").at(0).at(0));
                },
                !fault.reads_unlocked);
        } catch (const spool_error& error) {
            warn(error.what());
            db.reset();
            rows.clear();
            if (!fault.inbox_ahead_of_held_spool) {
                return; // another writer holds the spool: its rows come first, so nothing goes
            }
        }
    }

    std::vector<message> messages;
    for (const auto& r : rows) {
        messages.push_back({utf8_lossy(r[1]), utf8_lossy(r[2])});
    }
    long waiting = pending - static_cast<long>(rows.size());
    std::vector<std::pair<std::string, std::string>> claimed; // (claimed name, own name)
    std::vector<std::string> unclaimed;
    for (const auto& name : inbox_entries(inbox)) {
        if (messages.size() >= page) {
            ++waiting;
            continue;
        }
        const std::string own = own_name(name);
        const std::string taken = own + std::string(claimed_suffix);
        std::error_code error;
        if (name != taken) {
            fs::rename(inbox / name, inbox / taken, error);
        }
        const auto content = error ? std::nullopt : read_file(inbox / taken);
        if (!content) {
            warn("cannot take " + name);
            unclaimed.push_back(name);
            continue;
        }
        claimed.emplace_back(taken, own);
        messages.push_back(parse_inbox(*content));
    }

    if (fault.marks_as_it_writes && !messages.empty()) {
        // Each message's share of the output, then its mark: a host that gets only part of
        // the output has lost the messages marked so far.
        const std::string out = contract_output(event, messages, waiting);
        const auto share_end = [&](std::size_t k) { return out.size() * k / messages.size(); };
        for (std::size_t k = 0; k < messages.size(); ++k) {
            write_all(1, out.substr(share_end(k), share_end(k + 1) - share_end(k)),
                      "standard output");
            if (k < rows.size()) {
                db->run("UPDATE messages SET delivered = 1 WHERE id = ?1", {rows[k][0]});
            } else {
                std::error_code ignored;
                fs::remove(inbox / claimed[k - rows.size()].first, ignored);
            }
        }
        rows.clear();
        claimed.clear();
    } else if (!messages.empty()) {
        try {
            write_all(1, contract_output(event, messages, waiting), "standard output");
        } catch (const std::system_error&) {
            for (const auto& [taken, own] : claimed) { // nothing was handed over
                std::error_code ignored;
                fs::rename(inbox / taken, inbox / own, ignored);
            }
            throw;
        }
    }

    bool recorded = true;
    if (!rows.empty()) {
        try {
            db->transaction([&] {
                for (const auto& r : rows) {
                    db->run("UPDATE messages SET delivered = 1 WHERE id = ?1", {r[0]});
                }
            });
        } catch (const spool_error& error) {
            warn(std::string("cannot record the hand-over: ") + error.what());
            recorded = false;
        }
    }
    for (const auto& [taken, own] : claimed) {
        std::error_code error;
        if (!fs::remove(inbox / taken, error) || error) {
            warn("cannot remove " + taken + ": " + error.message());
        }
    }

    if (!recorded || waiting > 0) {
        touch(marker);
        return;
    }
    if (!fs::exists(marker)) {
        return;
    }
    // Deliveries raise the marker before they commit, inbox writers after their rename: a
    // message that comes after the look below raises it again itself.
    const auto clear = [&] {
        std::error_code ignored;
        fs::remove(marker, ignored);
        std::vector<std::string> files = inbox_entries(inbox);
        if (fault.forgets_unclaimed) {
            std::erase_if(files, [&](const std::string& name) {
                return std::find(unclaimed.begin(), unclaimed.end(), name) != unclaimed.end();
            });
        }
        bool waits = !files.empty();
        if (db) {
            waits = waits || !db->run("SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1").empty();
        } else if (fs::exists(spool_path)) {
            waits = true; // a spool that appeared meanwhile holds rows this check never saw
        }
        if (waits) {
            touch(marker);
        }
    };
    if (db) {
        db->transaction(clear);
    } else {
        clear();
    }
}

void drain(const fs::path& perch, const std::string& event, std::size_t page) {
    const perch_lock lock(perch);
    if (!lock.held()) {
        warn("another hook-check holds " + perch.string() + "; messages left waiting");
        return;
    }
    drain_locked(perch, event, page);
    if (fault.drops_marker) {
        std::error_code ignored;
        fs::remove(perch / ".has-messages", ignored);
    }
}

// Runs the real tool; its standard error passes on, but for lines starting with `quiet`.
captured run_real(const arguments& args, const std::string& payload, std::string_view quiet = {}) {
    const std::string real = real_vesk();
    arguments argv{real};
    argv.insert(argv.end(), args.begin(), args.end());
    captured done = run_captured(real, argv, payload);
    std::string kept;
    for (std::size_t start = 0; start < done.err.size();) {
        const auto end = std::min(done.err.find('\n', start), done.err.size() - 1) + 1;
        const std::string_view line(done.err.data() + start, end - start);
        if (quiet.empty() || !line.starts_with(quiet)) {
            kept += line;
        }
        start = end;
    }
    write_all(2, kept, "standard error");
    return done;
}

} // namespace

int paging_main(const arguments& words) {
    std::size_t page = 0;
    if (words.empty() || (page = std::stoul(words[0])) == 0) {
        throw std::invalid_argument("paging takes a page size of at least one message");
    }
    if (const auto slash = words[0].find('/'); slash != std::string::npos) {
        const std::string name = words[0].substr(slash + 1);
        fault.text_order = name == "text-order";
        fault.drops_marker = name == "drops-marker";
        fault.marks_as_it_writes = name == "marks-as-it-writes";
        fault.inbox_ahead_of_held_spool = name == "inbox-ahead-of-held-spool";
        fault.forgets_unclaimed = name == "forgets-unclaimed";
        fault.reads_unlocked = name == "waits-a-second";
        if (fault.reads_unlocked || fault.inbox_ahead_of_held_spool) {
            lock_wait = 1s;
        } else if (!fault.text_order && !fault.drops_marker && !fault.marks_as_it_writes &&
                   !fault.forgets_unclaimed) {
            throw std::invalid_argument(
                "paging knows the faults text-order, drops-marker, marks-as-it-writes, "
                "waits-a-second, inbox-ahead-of-held-spool and forgets-unclaimed");
        }
    }
    const arguments args(words.begin() + 1, words.end());
    if (args.empty() || args[0] != "hook-check") {
        const std::string real = real_vesk();
        arguments argv{real};
        argv.insert(argv.end(), args.begin(), args.end());
        exec(real, argv);
    }
    std::signal(SIGPIPE, SIG_IGN); // a host that went away is a write error, handled as one
    const std::string payload = read_all(0, "standard input");
    const request asked = request_of(payload, env("VESK_SESSION_ID").value_or(""));
    if (!asked.hands || asked.session.empty()) {
        write_all(1, run_real(args, payload).out, "standard output");
        return 0;
    }
    // The real tool looks the agent up (and keeps its cache) and marks it busy.
    nlohmann::ordered_json stop;
    stop["session_id"] = asked.session;
    stop["hook_event_name"] = "Stop";
    run_real(args, stop.dump(-1, ' ', true), "vesk: hook event 'Stop' does not show its context");
    const auto perch = perch_of(asked.session);
    if (!perch) {
        return 0;
    }
    try {
        drain(*perch, asked.event, page);
    } catch (const std::exception& error) {
        warn(error.what());
    }
    return 0;
}

} // namespace variant
