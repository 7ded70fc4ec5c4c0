// The real vesk held to the contract's hook-check output and deliver arguments, and the
// faults of it that the history and concurrency cases exist to catch:
//
//   history base                      correct
//   history drops-inbox-beside-spool  prints the spool rows, not the inbox files it took
//   history reads-then-marks          prints rows, then marks them in a second transaction
//   history marks-everything          prints the rows it read, then marks every pending row
//   history trusts-stale-cache        believes the session cache after the registry changed
//
// Senders reach deliver after "--", events that hand nothing over reach vesk as "Stop", and
// the output is written again in the contract's representation.
#include "hook_output.hpp"
#include "io.hpp"
#include "modes.hpp"
#include "spool_db.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace variant {

namespace {

struct check_result {
    std::string out;
    int status;
};

using check = std::function<check_result(const std::string& payload, const arguments& args)>;

std::string session_of(std::string_view payload) {
    if (const auto json = payload_json(payload); json && json->is_object()) {
        if (const auto at = json->find("session_id"); at != json->end() && at->is_string()) {
            return at->get<std::string>();
        }
    }
    return env("VESK_SESSION_ID").value_or("");
}

// The perch whose info.json carries `session`, in the order the folder lists them.
std::optional<fs::path> perch_of(const std::string& session) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agents_folder(), error)) {
        if (entry.path().filename().string().starts_with(".")) {
            continue;
        }
        const auto text = read_file(entry.path() / "info.json");
        if (!text) {
            continue;
        }
        const auto info = payload_json(*text);
        if (info && info->is_object() &&
            info->value("session_id", nlohmann::ordered_json()) == session) {
            return entry.path();
        }
    }
    return std::nullopt;
}

// The payload as vesk should see it, and whether its event hands messages over: an event that
// hands nothing over becomes "Stop".
std::pair<std::string, bool> handing_payload(const std::string& payload) {
    auto json = payload_json(payload);
    if (!json || !json->is_object() || !json->contains("hook_event_name")) {
        return {payload, true};
    }
    if (hands_over((*json)["hook_event_name"])) {
        return {payload, true};
    }
    (*json)["hook_event_name"] = "Stop";
    return {json->dump(-1, ' ', true), false};
}

std::string event_of(std::string_view payload) {
    if (const auto json = payload_json(payload); json && json->is_object()) {
        if (const auto at = json->find("hook_event_name"); at != json->end() && at->is_string()) {
            return at->get<std::string>();
        }
    }
    return "UserPromptSubmit";
}

long waiting_of(const check_output& output) {
    return output.waiting ? std::stol(*output.waiting) : 0;
}

// Runs vesk's hook-check; the output in the contract's form, and vesk's exit status.
check_result base_check(const std::string& original, const arguments& args) {
    const auto [payload, hands] = handing_payload(original);
    const std::string real = real_vesk();
    arguments argv{real};
    argv.insert(argv.end(), args.begin(), args.end());
    const captured done = run_captured(real, argv, payload);
    write_all(2, done.err, "standard error");
    if (!hands) {
        // Every hook-check marks the agent busy, whatever the event.
        if (const auto perch = perch_of(session_of(payload))) {
            std::error_code ignored;
            fs::remove(*perch / ".idle-ready", ignored);
        }
        return {"", done.status};
    }
    if (is_blank(done.out)) {
        return {"", done.status};
    }
    const check_output output = read_check_output(done.out);
    return {contract_output(output.event, output.messages, waiting_of(output)), done.status};
}

std::set<std::string> inbox_messages(const std::optional<fs::path>& perch) {
    std::set<std::string> names;
    if (!perch) {
        return names;
    }
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(*perch / "inbox", error)) {
        if (const std::string name = entry.path().filename(); name.ends_with(".msg")) {
            names.insert(name);
        }
    }
    return names;
}

// The inbox files it took were printed last, after the spool rows: it drops them.
check_result drops_inbox_beside_spool(const std::string& payload, const arguments& args) {
    const auto perch = perch_of(session_of(payload));
    const auto before = inbox_messages(perch);
    check_result result = base_check(payload, args);
    if (result.out.empty()) {
        return result;
    }
    const auto after = inbox_messages(perch);
    std::size_t taken = 0;
    for (const auto& name : before) {
        if (!after.contains(name)) {
            ++taken;
        }
    }
    check_output output = read_check_output(result.out);
    if (taken > 0 && taken < output.messages.size()) {
        output.messages.resize(output.messages.size() - taken);
        result.out = contract_output(output.event, output.messages, waiting_of(output));
    }
    return result;
}

// Reads the pending rows, prints them, and marks them delivered in a second transaction, a
// moment later: two checks at once both print the same rows.
check_result reads_then_marks(const std::string& payload, const arguments& args) {
    const auto perch = perch_of(session_of(payload));
    const bool handing = handing_payload(payload).second;
    if (!handing || !perch || !fs::exists(*perch / "spool.db") || !inbox_messages(perch).empty()) {
        return base_check(payload, args);
    }
    std::error_code ignored;
    fs::remove(*perch / ".idle-ready", ignored);
    spool_db db(*perch / "spool.db");
    if (!db.has_messages_table()) {
        return base_check(payload, args);
    }
    const auto rows =
        db.run("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
    if (rows.empty()) {
        return {"", 0};
    }
    const std::string event = event_of(payload);
    std::vector<message> messages;
    for (const auto& r : rows) {
        // Like many hand-made tools, it reads stored text as strict UTF-8 and gives up on a row
        // that is not: no output, exit 1.
        if (utf8_lossy(r[1]) != r[1] || utf8_lossy(r[2]) != r[2]) {
            throw std::runtime_error("cannot decode row " + r[0] + " of the spool as UTF-8");
        }
        messages.push_back({r[1], r[2]});
    }
    std::string out = contract_output(event, messages, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the window the fault needs
    db.transaction([&] {
        for (const auto& r : rows) {
            db.run("UPDATE messages SET delivered = 1 WHERE id = ?1", {r[0]});
        }
        const auto left = db.run("SELECT count(*) FROM messages WHERE delivered = 0");
        if (left.at(0).at(0) == "0") {
            fs::remove(*perch / ".has-messages", ignored);
        }
    });
    return {out, 0};
}

// Reads the pending rows without a lock, prints them, then marks every row pending by then
// (UPDATE ... WHERE delivered = 0): a row delivered in between is marked but never printed. A
// marking that fails is only warned about, as a hook that must exit 0 would.
check_result marks_everything(const std::string& payload, const arguments& args) {
    const auto perch = perch_of(session_of(payload));
    const bool handing = handing_payload(payload).second;
    if (!handing || !perch || !payload_json(payload) || !fs::exists(*perch / "spool.db") ||
        !inbox_messages(perch).empty()) {
        return base_check(payload, args);
    }
    std::error_code ignored;
    fs::remove(*perch / ".idle-ready", ignored);
    spool_db db(*perch / "spool.db");
    if (!db.has_messages_table()) {
        return base_check(payload, args);
    }
    const auto rows =
        db.run("SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id");
    if (rows.empty()) {
        return {"", 0};
    }
    std::vector<message> messages;
    for (const auto& r : rows) {
        messages.push_back({utf8_lossy(r[1]), utf8_lossy(r[2])});
    }
    write_all(1, contract_output(event_of(payload), messages, 0), "standard output");
    try {
        db.run("UPDATE messages SET delivered = 1 WHERE delivered = 0");
        fs::remove(*perch / ".has-messages", ignored);
    } catch (const spool_error& error) {
        write_all(2, std::string("cannot mark the rows: ") + error.what() + "\n", "standard error");
    }
    return {"", 0};
}

// Replaces the file at `path` whole, so no reader sees half of it.
void replace(const fs::path& path, const std::string& text) {
    const fs::path swap = path.string() + ".swap";
    {
        std::FILE* file = std::fopen(swap.c_str(), "w");
        if (file == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + swap.string());
        }
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (std::fclose(file) != 0 || !written) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot write " + swap.string());
        }
    }
    fs::rename(swap, path);
}

// Believes the session cache after the registry changed: the cached agent is made to carry the
// session for the real vesk's run, then restored.
// Registration files rewritten for one check and put back when it ends, whatever its result.
class registry_rewrite {
public:
    registry_rewrite() = default;
    registry_rewrite(const registry_rewrite&) = delete;
    registry_rewrite& operator=(const registry_rewrite&) = delete;
    ~registry_rewrite() {
        for (const auto& [info, text] : originals_) {
            try {
                replace(info, text);
            } catch (const std::exception&) {
                // The run's result stands; the registry stays as the fault left it.
            }
        }
    }

    // Sets `info`'s session_id to `session`, or drops the member when `session` is empty.
    void set_session(const fs::path& info, const std::string& text, nlohmann::ordered_json data,
                     const std::string& session) {
        if (session.empty()) {
            data.erase("session_id");
        } else {
            data["session_id"] = session;
        }
        originals_.emplace_back(info, text);
        replace(info, data.dump(-1, ' ', true));
    }

private:
    std::vector<std::pair<fs::path, std::string>> originals_;
};

// Believing the cache: for the check's duration, the registry says what the cache remembers. The
// cached perch carries the session again and every other perch that carries it now does not, so
// the real vesk finds the agent the cache names, whichever way it breaks ties.
check_result trusts_stale_cache(const std::string& payload, const arguments& args) {
    const std::string session = session_of(payload);
    const fs::path agents = agents_folder();
    const auto cache = read_file(agents / ".session-cache");
    const auto cached = cache ? payload_json(*cache) : std::nullopt;
    if (!cached || !cached->is_object() || !cached->contains(session) ||
        !(*cached)[session].is_string()) {
        return base_check(payload, args);
    }
    // The entry is the agent's name, with what vesk keeps to check it after a '/'.
    const std::string entry = (*cached)[session].get<std::string>();
    const fs::path cached_perch = agents / entry.substr(0, entry.find('/'));
    const auto original = read_file(cached_perch / "info.json");
    const auto data = original ? payload_json(*original) : std::nullopt;
    if (!data || !data->is_object() ||
        data->value("session_id", nlohmann::ordered_json()) == session) {
        return base_check(payload, args);
    }
    registry_rewrite rewrite;
    std::error_code error;
    for (const auto& perch : fs::directory_iterator(agents, error)) {
        if (perch.path().filename().string().starts_with(".") || perch.path() == cached_perch) {
            continue;
        }
        const auto text = read_file(perch.path() / "info.json");
        const auto info = text ? payload_json(*text) : std::nullopt;
        if (info && info->is_object() &&
            info->value("session_id", nlohmann::ordered_json()) == session) {
            rewrite.set_session(perch.path() / "info.json", *text, *info, "");
        }
    }
    rewrite.set_session(cached_perch / "info.json", *original, *data, session);
    return base_check(payload, args);
}

const std::map<std::string, check, std::less<>>& checks() {
    static const std::map<std::string, check, std::less<>> table = {
        {"base", base_check},
        {"drops-inbox-beside-spool", drops_inbox_beside_spool},
        {"marks-everything", marks_everything},
        {"reads-then-marks", reads_then_marks},
        {"trusts-stale-cache", trusts_stale_cache},
    };
    return table;
}

} // namespace

int history_main(const arguments& words) {
    if (words.empty() || !checks().contains(words[0])) {
        throw std::invalid_argument("history takes base, drops-inbox-beside-spool, "
                                    "marks-everything, reads-then-marks or "
                                    "trusts-stale-cache");
    }
    const arguments args(words.begin() + 1, words.end());
    const std::string real = real_vesk();
    if (args.size() == 3 && args[0] == "deliver") {
        exec(real, {real, "deliver", args[1], "--", args[2]});
    }
    if (args.empty() || args[0] != "hook-check") {
        arguments argv{real};
        argv.insert(argv.end(), args.begin(), args.end());
        exec(real, argv);
    }
    if (output_is_broken(1)) {
        arguments argv{real};
        argv.insert(argv.end(), args.begin(), args.end());
        exec(real, argv);
    }
    const std::string payload = read_all(0, "standard input");
    const check_result result = checks().find(words[0])->second(payload, args);
    write_all(1, result.out, "standard output");
    return result.status;
}

} // namespace variant
