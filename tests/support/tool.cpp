#include "tool.hpp"

#include "check.hpp"
#include "journal.hpp"
#include "run_context.hpp"
#include "setup_error.hpp"
#include "text.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

// Transcripts keep this much of each stream: enough to see what went wrong, never megabytes.
constexpr std::size_t transcript_limit = 4096;

// A value that is the home, or a path below it, as `spelling` names it by the home's variable
// ("$H"/.zop); none for any other value, or when the spelling names no home.
std::optional<std::string> below_home(std::string_view value, const shell_spelling& spelling) {
    const std::string home = spelling.home.string();
    if (spelling.home_variable.empty() || !value.starts_with(home) ||
        (value.size() > home.size() && value[home.size()] != '/')) {
        return std::nullopt;
    }
    const std::string_view rest = value.substr(home.size());
    return "\"$" + std::string(spelling.home_variable) + "\"" +
           (rest.empty() ? std::string() : spelling.quote(rest));
}

// The command without its input: env, what it removes and sets, the program and its words.
std::string command_words(const child_command& command, const shell_spelling& spelling = {}) {
    std::string line = "env";
    for (const auto& name : command.unset) {
        line.append(" -u ").append(spelling.quote(name));
    }
    for (const auto& [name, value] : command.env) {
        const auto spelled = below_home(value, spelling);
        line.append(" ").append(spelled ? spelling.quote(name + "=") + *spelled
                                        : spelling.quote(name + "=" + value));
    }
    line.append(" ").append(spelling.tool_variable.empty()
                                ? spelling.quote(command.program.string())
                                : "\"$" + std::string(spelling.tool_variable) + "\"");
    for (const auto& word : command.args) {
        line.append(" ").append(spelling.quote(word));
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

// Which limit cut a run that was killed for time.
enum class time_limit { tool, the_case };

std::string time_limit_text(time_limit which, std::chrono::milliseconds limit) {
    return which == time_limit::tool ? duration_text(limit) + " (--timeout)"
                                     : "the case's limit (--case-timeout " +
                                           duration_text(run_settings().case_timeout) + ")";
}

std::string outcome_text(const completion& done, time_limit which, std::chrono::milliseconds limit,
                         std::size_t output_limit) {
    if (done.timed_out) {
        return (which == time_limit::tool ? "timed out after " : "cut at ") +
               time_limit_text(which, limit) + ", killed with its process group";
    }
    if (!done.over_limit.empty()) {
        return "killed with its process group: " + std::string(done.over_limit) +
               " passed the limit of " + size_text(output_limit) + " (--output-limit)";
    }
    if (done.signal != 0) {
        return "killed by " + signal_name(done.signal);
    }
    return "exit " + std::to_string(done.exit_code);
}

// "left 3 processes behind: 2 x sleep 60, sh -c ..." for the commands of what a run left, and
// what ending them cost when it took long.
std::string leftovers_text(const std::vector<std::string>& commands,
                           std::chrono::steady_clock::duration cleanup) {
    if (commands.empty()) {
        return {};
    }
    std::vector<std::pair<std::string, std::size_t>> counted;
    for (const auto& command : commands) {
        const auto at = std::find_if(counted.begin(), counted.end(),
                                     [&](const auto& entry) { return entry.first == command; });
        if (at == counted.end()) {
            counted.emplace_back(command, 1);
        } else {
            ++at->second;
        }
    }
    std::string text = "left " + std::to_string(commands.size()) +
                       (commands.size() == 1 ? " process" : " processes") + " behind: ";
    constexpr std::size_t shown = 5;
    for (std::size_t i = 0; i < counted.size() && i < shown; ++i) {
        text += (i == 0 ? "" : ", ") +
                (counted[i].second > 1 ? std::to_string(counted[i].second) + " x " : "") +
                utf8_lossy(counted[i].first);
    }
    if (counted.size() > shown) {
        text += ", ...";
    }
    if (cleanup >= std::chrono::seconds{1}) {
        text += " (ending them took " + duration_text(cleanup) + ")";
    }
    return text;
}

run_end end_of(const completion& done, time_limit which) {
    if (done.timed_out) {
        return which == time_limit::tool ? run_end::timeout : run_end::case_timeout;
    }
    if (!done.over_limit.empty()) {
        return run_end::output_limit;
    }
    return done.signal != 0 ? run_end::signal : run_end::exited;
}

bool open_ended(const byte_head& head) {
    return head.size > 0 && !head.line_break_at_end;
}

// `out` and `err` are the heads of the outputs, taken before they became text.
void record(const child_command& command, std::string_view input, const completion& done,
            const HookResult& result, time_limit which, std::chrono::milliseconds limit,
            byte_head out, byte_head err) {
    case_journal* journal = current_journal();
    if (journal == nullptr) {
        return;
    }
    const auto& settings = run_settings();
    byte_head in = head_of(input, transcript_limit);
    tool_run_record& run = journal->runs.emplace_back();
    run.command_line = shell_command_line(command, input);
    run.input = clip(utf8_lossy(input), transcript_limit);
    run.outcome = outcome_text(done, which, limit, settings.output_limit);
    run.out = clip(result.stdout_text, transcript_limit);
    run.err = clip(result.stderr_text, transcript_limit);
    run.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(done.ran_for);
    run.input_open = open_ended(in);
    run.out_open = open_ended(out);
    run.err_open = open_ended(err);
    run.leftovers = leftovers_text(done.left_behind, done.cleanup_took);
    run.argv.reserve(command.args.size() + 1);
    run.argv.push_back(command.program.string());
    run.argv.insert(run.argv.end(), command.args.begin(), command.args.end());
    run.environment = command.env;
    run.unset = command.unset;
    run.stdin_head = std::move(in);
    run.stdout_head = std::move(out);
    run.stderr_head = std::move(err);
    run.ended = end_of(done, which);
    run.exit_code = done.exit_code;
    run.signal = done.signal;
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

namespace {

// Whether `text` can stand on a report's line as it is: no control character (tab and line
// feed included), nothing the report would escape, and UTF-8 throughout.
bool shows_as_it_is(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (unprintable_at(text, i) > 0) {
            return false;
        }
    }
    return is_valid_utf8(text);
}

// `bytes` with every byte a report would escape, and every byte of text that is not UTF-8,
// written as `\ooo`: the one escape that printf in every POSIX shell reads (`\xNN` is only
// bash's), and bash's $'...' too. `\` and, for a printf format, `%` are doubled.
std::string octal_escaped(std::string_view bytes, bool format) {
    const bool raw_high = is_valid_utf8(bytes);
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::size_t escaped = unprintable_at(bytes, i);
        if (escaped == 0 && byte >= 0x80 && !raw_high) {
            escaped = 1;
        }
        for (const std::size_t end = i + escaped; i < end; ++i) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o",
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
            text += octal;
        }
        if (escaped > 0) {
            continue;
        }
        if (bytes[i] == '\\') {
            text += "\\\\";
        } else if (bytes[i] == '%' && format) {
            text += "%%";
        } else {
            text += bytes[i];
        }
        ++i;
    }
    return text;
}

std::string single_quoted(std::string_view word) {
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

} // namespace

std::string shell_quote(std::string_view word) {
    const bool plain =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789-_./=:,+@%") == std::string_view::npos;
    if (plain) {
        return std::string(word);
    }
    if (shows_as_it_is(word)) {
        return single_quoted(word);
    }
    // One line that a report shows unchanged: the word through printf. A command substitution
    // drops trailing line feeds, so a word ending in one is written the way bash reads it.
    if (word.ends_with('\n')) {
        std::string quoted = "$'";
        for (const char c : octal_escaped(word, false)) {
            quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
        }
        return quoted + "'";
    }
    return "\"$(printf " + single_quoted(octal_escaped(word, true)) + ")\"";
}

// Text that a report shows as it is is printed with '%s'; anything else goes through the
// format with octal escapes, so that NUL, line breaks, bytes that are not UTF-8 and characters
// a report would escape survive on one line that every POSIX shell reads.
std::string printf_command(std::string_view input) {
    if (shows_as_it_is(input)) {
        return "printf '%s' " + shell_quote(input);
    }
    return "printf " + single_quoted(octal_escaped(input, true));
}

child_command tool_command(const fs::path& home) {
    child_command command;
    command.program = tool_path();
    command.set_env("HOME", home.string())
        .set_env("USERPROFILE", home.string())
        .set_env("ZOP_HOME", (home / ".zop").string());
    return command;
}

std::string hook_payload(std::string_view session, std::string_view event) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session;
    payload["hook_event_name"] = event;
    return payload.dump();
}

std::string check_payload(std::string_view session) {
    nlohmann::ordered_json payload;
    payload["session_id"] = session;
    return payload.dump();
}

std::string idle_payload(std::string_view session) {
    return hook_payload(session, "Stop");
}

child_command hook_command(const fs::path& home, std::string_view session, std::string_view word) {
    child_command command = tool_command(home);
    command.arg(std::string(word)).set_env("VESK_SESSION_ID", std::string(session));
    return command;
}

child_command deliver_command(const fs::path& home, std::string_view agent,
                              std::string_view sender) {
    child_command command = tool_command(home);
    command.unset_env("VESK_SESSION_ID")
        .arg("deliver")
        .arg(std::string(agent))
        .arg(std::string(sender));
    return command;
}

HookResult run_deliver(const fs::path& home, std::string_view agent, std::string_view sender,
                       std::string_view body, std::source_location where) {
    return run_tool(deliver_command(home, agent, sender), body,
                    {"deliver failed", "deliver failed"}, where);
}

HookResult run_hook(const fs::path& home, std::string_view session, std::string_view word,
                    std::string_view payload, std::source_location where) {
    const std::string name(word);
    return run_tool(hook_command(home, session, word), payload,
                    {"failed to spawn " + name, "failed to wait on " + name}, where);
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
    const run_context& run = current_run();
    const auto& settings = run.settings;
    // The run's limit: the tool's own, or what is left of the case's when that is sooner.
    std::chrono::milliseconds limit = settings.tool_timeout;
    time_limit which = time_limit::tool;
    if (const case_journal* journal = current_journal();
        journal != nullptr && journal->deadline != std::chrono::steady_clock::time_point::max()) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       journal->deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds{1});
        if (limit.count() == 0 || left < limit) {
            limit = left;
            which = time_limit::the_case;
        }
    }
    completion done;
    try {
        done = run.launch(command, input, limit, settings.output_limit);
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
    byte_head out = head_of(done.out, transcript_limit), err = head_of(done.err, transcript_limit);
    HookResult result{to_text(done.out), to_text(done.err), {done.exit_code, done.signal}};
    record(command, input, done, result, which, limit, std::move(out), std::move(err));
    if (children_interrupted()) {
        throw run_interrupted();
    }
    if (!done.suite_harm.empty()) {
        std::string harm;
        for (const auto& what : done.suite_harm) {
            harm += (harm.empty() ? "" : "; and ") + what;
        }
        fail(run_name(command) +
                 " reached the suite itself: while it ran, it or a process of a "
                 "run at the same time " +
                 harm,
             where);
    }
    if (done.timed_out && which == time_limit::the_case) {
        fail(run_name(command) + " was cut when the case ran past --case-timeout " +
                 duration_text(settings.case_timeout) + "; it was killed with its process group (" +
                 command_words(command) + ")",
             where);
    }
    if (done.timed_out) {
        fail(run_name(command) + " did not exit within " + duration_text(limit) +
                 " (--timeout); it was killed with its process group (" + command_words(command) +
                 ")",
             where);
    }
    if (!done.over_limit.empty()) {
        fail(run_name(command) + " wrote more than " + size_text(settings.output_limit) + " on " +
                 std::string(done.over_limit) +
                 " (--output-limit); it was killed with its process group (" +
                 command_words(command) + ")",
             where);
    }
    return result;
}

std::string shell_command_line(const child_command& command, std::string_view input,
                               const shell_spelling& spelling) {
    // Empty input is a closed standard input, as the run gives it.
    return (input.empty() ? command_words(command, spelling) + " </dev/null"
                          : printf_command(input) + " | " + command_words(command, spelling));
}

std::string signal_name(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

void check_eq(const exit_status& actual, std::int64_t expected, std::string_view message,
              std::source_location where) {
    if (actual.code == expected) {
        return;
    }
    std::string text = message.empty() ? std::string("assertion failed") : std::string(message);
    text += ": expected " + show(expected) + ", got " + show(std::int64_t{actual.code});
    if (actual.signal != 0) {
        text += " (killed by " + signal_name(actual.signal) + ")";
    }
    fail(std::move(text), where);
}

} // namespace hook_chain
