#include "tool.hpp"

#include "check.hpp"
#include "journal.hpp"
#include "text.hpp"

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

// Transcripts keep this much of each stream: enough to see what went wrong, never megabytes.
constexpr std::size_t transcript_limit = 4096;

std::string shell_quote(std::string_view word) {
    const bool plain =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_./=:,+@%") == std::string_view::npos;
    if (plain)
        return std::string(word);
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The command as a line that can be pasted into a shell to run it again.
std::string command_line(const Command& command) {
    std::string line;
    for (const auto& [name, value] : command.env)
        line.append(name).append("=").append(shell_quote(value)).append(" ");
    line.append(shell_quote(command.program.string()));
    for (const auto& word : command.args)
        line.append(" ").append(shell_quote(word));
    return line;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0)
        return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

std::string outcome_text(const Completion& done, std::chrono::milliseconds limit) {
    if (done.timed_out)
        return "timed out after " + seconds_text(limit) + ", process group killed";
    if (done.signal != 0) {
        const char* name = ::sigabbrev_np(done.signal);
        return "killed by signal " + std::to_string(done.signal) +
               (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "exit " + std::to_string(done.exit_code);
}

void record(const Command& command, std::string_view input, const Completion& done,
            const HookResult& result, std::chrono::microseconds elapsed) {
    CaseJournal* journal = current_journal();
    if (journal == nullptr)
        return;
    const auto limit = run_settings().tool_timeout;
    journal->runs.push_back({command_line(command), clip(utf8_lossy(input), transcript_limit),
                             outcome_text(done, limit), clip(result.stdout_text, transcript_limit),
                             clip(result.stderr_text, transcript_limit), elapsed});
}

// The command word a run is named by in messages: its first argument.
std::string run_name(const Command& command) {
    std::string name = command.program.filename().string();
    return command.args.empty() ? name : name + " " + command.args.front();
}

HookResult run_hook(const fs::path& home, std::string_view session, std::string_view word,
                    const std::string& payload) {
    Command command = tool_command(home);
    command.arg(std::string(word)).set_env("VESK_SESSION_ID", std::string(session));
    const std::string name(word);
    return run_tool(command, payload, {"failed to spawn " + name, "failed to wait on " + name});
}

} // namespace

Command tool_command(const fs::path& home) {
    Command command;
    command.program = tool_path();
    command.set_env("HOME", home.string())
        .set_env("USERPROFILE", home.string())
        .set_env("ZOP_HOME", (home / ".zop").string());
    return command;
}

std::string check_payload(std::string_view session) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session;
    return payload.dump();
}

std::string idle_payload(std::string_view session) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session;
    payload["hook_event_name"] = "Stop";
    return payload.dump();
}

HookResult run_hook_check(const fs::path& home, std::string_view session) {
    return run_hook(home, session, "hook-check", check_payload(session));
}

HookResult run_hook_idle(const fs::path& home, std::string_view session) {
    return run_hook(home, session, "hook-idle", idle_payload(session));
}

HookResult run_tool(const Command& command, std::string_view input, const RunFailureTexts& texts) {
    const auto limit = run_settings().tool_timeout;
    const auto started = std::chrono::steady_clock::now();
    Completion done;
    try {
        done = run_process(command, input, limit);
    } catch (const process_error& error) {
        switch (error.stage()) {
        case process_stage::spawn:
            fail(texts.spawn + ": " + error.what());
        case process_stage::wait:
            fail(texts.wait + ": " + error.what());
        default:
            fail(error.what());
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    HookResult result{utf8_lossy(done.out), utf8_lossy(done.err), done.exit_code};
    record(command, input, done, result, elapsed);
    if (children_interrupted())
        throw run_interrupted();
    if (done.timed_out)
        fail(run_name(command) + " did not exit within " + seconds_text(limit) +
             "; its process group was killed (" + command_line(command) + ")");
    return result;
}

} // namespace hook_chain
