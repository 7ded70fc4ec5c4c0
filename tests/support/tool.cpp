#include "tool.hpp"

#include "check.hpp"
#include "journal.hpp"
#include "run_settings.hpp"
#include "setup_error.hpp"
#include "text.hpp"

#include <cerrno>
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
    if (plain) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The command as a line that can be pasted into a shell to run it again.
std::string command_line(const child_command& command) {
    std::string line;
    if (!command.unset.empty()) {
        line = "env";
        for (const auto& name : command.unset) {
            line.append(" -u ").append(shell_quote(name));
        }
        line.append(" ");
    }
    for (const auto& [name, value] : command.env) {
        line.append(name).append("=").append(shell_quote(value)).append(" ");
    }
    line.append(shell_quote(command.program.string()));
    for (const auto& word : command.args) {
        line.append(" ").append(shell_quote(word));
    }
    return line;
}

std::string size_text(std::size_t bytes) {
    for (const auto& [unit, name] :
         {std::pair{std::size_t{1} << 30, " GiB"}, std::pair{std::size_t{1} << 20, " MiB"},
          std::pair{std::size_t{1} << 10, " KiB"}}) {
        if (bytes >= unit && bytes % unit == 0) {
            return std::to_string(bytes / unit) + name;
        }
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string outcome_text(const completion& done, std::chrono::milliseconds limit,
                         std::size_t output_limit) {
    if (done.timed_out) {
        return "timed out after " + duration_text(limit) + ", killed with its process group";
    }
    if (!done.over_limit.empty()) {
        return "killed with its process group: " + std::string(done.over_limit) +
               " passed the limit of " + size_text(output_limit);
    }
    if (done.signal != 0) {
        const char* name = ::sigabbrev_np(done.signal);
        return "killed by signal " + std::to_string(done.signal) +
               (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "exit " + std::to_string(done.exit_code);
}

bool open_ended(std::string_view text) {
    return !text.empty() && text.back() != '\n';
}

// `out_open` and `err_open` tell whether the whole outputs ended without a line break.
void record(const child_command& command, std::string_view input, const completion& done,
            const HookResult& result, std::chrono::microseconds elapsed, bool out_open,
            bool err_open) {
    case_journal* journal = current_journal();
    if (journal == nullptr) {
        return;
    }
    const auto& settings = run_settings();
    journal->runs.push_back({command_line(command),
                             clip(utf8_lossy(input), transcript_limit),
                             outcome_text(done, settings.tool_timeout, settings.output_limit),
                             clip(result.stdout_text, transcript_limit),
                             clip(result.stderr_text, transcript_limit),
                             elapsed,
                             open_ended(input),
                             out_open,
                             err_open,
                             {}});
}

// The captured bytes as text; valid UTF-8, which is nearly all output, is moved, not copied.
std::string to_text(std::string& bytes) {
    return is_valid_utf8(bytes) ? std::move(bytes) : utf8_lossy(bytes);
}

// Failures that say the machine is out of something, not that the tool is wrong.
bool machine_failure(const std::error_code& code) {
    switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
    case E2BIG:
    case ENOBUFS:
    case ENOSPC:
        return true;
    default:
        return false;
    }
}

// The command word a run is named by in messages: its first argument.
std::string run_name(const child_command& command) {
    std::string name = command.program.filename().string();
    return command.args.empty() ? name : name + " " + command.args.front();
}

} // namespace

child_command tool_command(const fs::path& home) {
    child_command command;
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

HookResult run_hook(const fs::path& home, std::string_view session, std::string_view word,
                    std::string_view payload, std::source_location where) {
    child_command command = tool_command(home);
    command.arg(std::string(word)).set_env("VESK_SESSION_ID", std::string(session));
    const std::string name(word);
    return run_tool(command, payload, {"failed to spawn " + name, "failed to wait on " + name},
                    where);
}

HookResult run_hook_check(const fs::path& home, std::string_view session,
                          std::source_location where) {
    return run_hook(home, session, "hook-check", check_payload(session), where);
}

HookResult run_hook_idle(const fs::path& home, std::string_view session,
                         std::source_location where) {
    return run_hook(home, session, "hook-idle", idle_payload(session), where);
}

HookResult run_tool(const child_command& command, std::string_view input,
                    const run_failure_texts& texts, std::source_location where) {
    const auto& settings = run_settings();
    const auto limit = settings.tool_timeout;
    const auto started = std::chrono::steady_clock::now();
    completion done;
    try {
        done = run_process(command, input, limit, settings.output_limit);
    } catch (const process_error& error) {
        if (error.stage() == process_stage::spawn && machine_failure(error.code())) {
            throw setup_error(error.code(), texts.spawn + ": " + error.context());
        }
        switch (error.stage()) {
        case process_stage::spawn:
            fail(texts.spawn + ": " + error.what(), where);
        case process_stage::wait:
            fail(texts.wait + ": " + error.what(), where);
        default:
            fail(error.what(), where);
        }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - started);
    const bool out_open = open_ended(done.out), err_open = open_ended(done.err);
    HookResult result{to_text(done.out), to_text(done.err), done.exit_code};
    record(command, input, done, result, elapsed, out_open, err_open);
    if (children_interrupted()) {
        throw run_interrupted();
    }
    if (done.timed_out) {
        fail(run_name(command) + " did not exit within " + duration_text(limit) +
                 "; it was killed with its process group (" + command_line(command) + ")",
             where);
    }
    if (!done.over_limit.empty()) {
        fail(run_name(command) + " wrote more than " + size_text(settings.output_limit) + " on " +
                 std::string(done.over_limit) + "; it was killed with its process group (" +
                 command_line(command) + ")",
             where);
    }
    return result;
}

} // namespace hook_chain
