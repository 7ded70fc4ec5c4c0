// The small steps the shell variants take where a shell alone cannot: reading the registry's
// JSON, editing a spool, renaming inbox files in an order, rewriting a payload.
#include "hook_output.hpp"
#include "io.hpp"
#include "modes.hpp"
#include "spool_db.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <tuple>
#include <unistd.h>

namespace variant {

namespace {

void expect_words(const arguments& args, std::size_t count, const char* usage) {
    if (args.size() != count) {
        throw std::invalid_argument(std::string("usage: ") + usage);
    }
}

std::optional<nlohmann::ordered_json> json_file(const fs::path& path) {
    const auto text = read_file(path);
    return text ? payload_json(*text) : std::nullopt;
}

// JSON as a strict reader takes it: UTF-8 throughout.
bool is_strict_json(const std::optional<std::string>& text) {
    return text && !nlohmann::ordered_json::parse(*text, nullptr, false).is_discarded();
}

} // namespace

// Prints the session the hooks should run with: the session of the agent this session reached
// first (remembered in veskery/.first-agents), else the session itself.
int first_agent_session_main(const arguments& args) {
    expect_words(args, 0, "first-agent-session");
    const fs::path agents = agents_folder();
    const fs::path memory = agents / ".first-agents";
    const std::string session = env("VESK_SESSION_ID").value_or("");
    auto remembered = json_file(memory).value_or(nlohmann::ordered_json::object());
    if (!remembered.is_object()) {
        remembered = nlohmann::ordered_json::object();
    }
    if (const auto at = remembered.find(session);
        at != remembered.end() && at->is_string() && !at->get<std::string>().empty()) {
        const auto info = json_file(agents / at->get<std::string>() / "info.json");
        if (info && info->is_object() && info->contains("session_id") &&
            (*info)["session_id"].is_string()) {
            write_all(1, (*info)["session_id"].get<std::string>() + "\n", "standard output");
            return 0;
        }
    }
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agents, error)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const auto info = json_file(agents / name / "info.json");
        if (!info) {
            continue;
        }
        if (!info->is_object()) {
            break; // a registry it cannot read: the session stays its own
        }
        if (info->value("session_id", nlohmann::ordered_json()) == session) {
            remembered[session] = name;
            std::ofstream(memory) << remembered.dump(-1, ' ', true);
            break;
        }
    }
    write_all(1, session + "\n", "standard output");
    return 0;
}

// Rewrites the payload (stdin) so that every event but SessionStart and PostToolUse reads as
// UserPromptSubmit; a payload that is no JSON object becomes nothing.
int event_as_prompt_main(const arguments& args) {
    expect_words(args, 0, "event-as-prompt");
    auto payload = nlohmann::ordered_json::parse(read_all(0, "standard input"), nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) {
        return 0;
    }
    const auto event = payload.value("hook_event_name", nlohmann::ordered_json());
    if (event != "SessionStart" && event != "PostToolUse") {
        payload["hook_event_name"] = "UserPromptSubmit";
    }
    write_all(1, payload.dump(-1, ' ', true), "standard output");
    return 0;
}

// Swaps the names of the inbox's message files, oldest with newest, so that a tool taking them
// in name order takes them the other way round.
int inbox_reverse_main(const arguments& args) {
    expect_words(args, 1, "inbox-reverse INBOX");
    const fs::path inbox = args[0];
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".msg") && name != ".msg") {
            names.push_back(name);
        }
    }
    const auto key = [](const std::string& name) {
        const std::string head = name.substr(0, name.find('-'));
        const bool timed =
            !head.empty() && head.find_first_not_of("0123456789") == std::string::npos;
        const std::string digits =
            timed ? head.substr(std::min(head.find_first_not_of('0'), head.size() - 1)) : "0";
        return std::make_tuple(digits.size(), digits, name);
    };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
    for (const auto& name : names) {
        fs::rename(inbox / name, inbox / (name + ".swap"));
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        fs::rename(inbox / (names[i] + ".swap"), inbox / names[names.size() - 1 - i]);
    }
    return 0;
}

// Gives every inbox file whose name holds ".msg" in any case, but is no message name, the
// extension .msg: a half-written x.msg.tmp, X.MSG, x.msg~ become messages.
int inbox_near_msg_main(const arguments& args) {
    expect_words(args, 1, "inbox-near-msg INBOX");
    const fs::path inbox = args[0];
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox)) {
        names.push_back(entry.path().filename());
    }
    for (const auto& name : names) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        const bool message_name = name.ends_with(".msg") && name != ".msg";
        if (lower.find(".msg") != std::string::npos && !message_name) {
            fs::rename(inbox / name, inbox / (name + ".msg"));
        }
    }
    return 0;
}

// Exits 1 when any part of the registry cannot be read: a session cache or a perch's
// info.json that is not JSON, a stray file where a perch should be.
int registry_intact_main(const arguments& args) {
    expect_words(args, 0, "registry-intact");
    const fs::path agents = agents_folder();
    std::error_code error;
    fs::directory_iterator entries(agents, error);
    if (error) {
        return 0;
    }
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename();
        if (name == ".session-cache") {
            if (!is_strict_json(read_file(entry.path()))) {
                return 1;
            }
        } else if (!name.starts_with(".") &&
                   !is_strict_json(read_file(entry.path() / "info.json"))) {
            return 1;
        }
    }
    return 0;
}

// Runs the statements SQL on the spool at DB; ?N in a statement takes the N-th PARAM. Prints the
// rows of the last statement that gave any, one a line, columns separated by tabs.
int spool_sql_main(const arguments& args) {
    if (args.size() < 2) {
        throw std::invalid_argument("usage: spool-sql DB SQL [PARAM...]");
    }
    spool_db db(args[0]);
    std::string out;
    for (const row& r : db.run(args[1], arguments(args.begin() + 2, args.end()))) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            out += (i == 0 ? "" : "\t") + r[i];
        }
        out += '\n';
    }
    write_all(1, out, "standard output");
    return 0;
}

// Stores the body on stdin (one final line feed dropped) from SENDER in the spool at DB, as a
// deliver that checks nothing would.
int spool_insert_main(const arguments& args) {
    expect_words(args, 2, "spool-insert DB SENDER");
    std::string body = read_all(0, "standard input");
    if (body.ends_with('\n')) {
        body.pop_back();
    }
    spool_db db(args[0]);
    db.run(spool_schema);
    db.run("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 0)",
           {args[1], body, std::to_string(std::time(nullptr))});
    return 0;
}

// Exits 0 when the spool at DB (if there is one) could be locked exclusively within MS
// milliseconds, 1 when another process held it longer: what a writer that gives up that soon sees.
int spool_lock_wait_main(const arguments& args) {
    expect_words(args, 2, "spool-lock-wait DB MS");
    if (!fs::exists(args[0])) {
        return 0;
    }
    spool_db db(args[0], std::stoi(args[1]));
    try {
        db.run("BEGIN EXCLUSIVE");
    } catch (const spool_error& error) {
        write_all(2, std::string(error.what()) + "\n", "standard error");
        return 1;
    }
    db.run("ROLLBACK");
    return 0;
}

} // namespace variant

namespace variant {

int payload_or_empty_main(const arguments& args) {
    expect_words(args, 1, "payload-or-empty LIMIT");
    const std::size_t limit = std::stoul(args[0]);
    std::string payload;
    if (limit == 0) {
        payload = read_all(0, "standard input");
    } else {
        payload.resize(limit);
        std::size_t got = 0;
        while (got < limit) {
            const ssize_t n = ::read(0, payload.data() + got, limit - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        payload.resize(got);
    }
    const bool parses = !nlohmann::ordered_json::parse(payload, nullptr, false).is_discarded();
    write_all(1, parses ? payload : std::string("{}"), "standard output");
    return 0;
}

int output_broken_main(const arguments& args) {
    expect_words(args, 0, "output-broken");
    return output_is_broken(1) ? 0 : 1;
}

} // namespace variant
