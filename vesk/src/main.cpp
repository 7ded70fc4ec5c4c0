// vesk: moves messages between agents through the host's hooks. The only place that turns
// errors into "vesk: ..." on stderr and an exit status.
#include "commands.hpp"
#include "files.hpp"
#include "homes.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

void report(std::string_view message) {
    std::string line = "vesk: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

vesk::data_home home_from_env() {
    return vesk::data_home(vesk::data_home_from_env(std::getenv("ZOP_HOME"), std::getenv("HOME")));
}

// Hooks must never break the host: every problem is reported and the status is still 0.
template <typename Hook> int run_hook(Hook&& hook) {
    try {
        // Someone typing at a terminal gets the VESK_SESSION_ID path instead of a hang.
        const int payload_fd = ::isatty(STDIN_FILENO) == 0 ? STDIN_FILENO : -1;
        hook(vesk::hook_request{home_from_env(), {}, env("VESK_SESSION_ID"), payload_fd});
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unexpected error");
    }
    return exit_ok;
}

int run_hook_check() {
    return run_hook([](const vesk::hook_request& request) {
        vesk::hook_check(request, STDOUT_FILENO, report);
    });
}

int run_hook_idle() {
    return run_hook([](const vesk::hook_request& request) { vesk::hook_idle(request, report); });
}

int run_deliver(const std::string& agent, const std::string& sender) {
    try {
        bool truncated = false;
        // A closed input is an error, not an empty message.
        std::string body = vesk::read_fd(STDIN_FILENO, vesk::body_read_limit, truncated,
                                         /*closed_is_error=*/true);
        vesk::deliver(home_from_env(), agent, sender, std::move(body));
        return exit_ok;
    } catch (const vesk::usage_error& e) {
        report(e.what());
        return exit_usage;
    } catch (const std::exception& e) {
        report(e.what());
        return exit_failed;
    }
}

} // namespace

int main(int argc, char** argv) {
    // A host that closed our output must show up as a failed write (and keep the messages),
    // not as a silent death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    // One thread, one connection at a time: SQLite's mutexes and its count of the memory in use
    // would only slow every allocation of a hook down. Set before SQLite starts; a failure leaves
    // its safe defaults.
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

    // The host runs a hook on every prompt and every tool call, always as the bare command:
    // that goes straight to it, without building the parser (a sixth of a hook's instructions).
    if (argc == 2 && std::string_view(argv[1]) == "hook-check") {
        return run_hook_check();
    }
    if (argc == 2 && std::string_view(argv[1]) == "hook-idle") {
        return run_hook_idle();
    }

    CLI::App app{"Moves messages between agents through the host's hooks."};
    app.name("vesk");
    app.set_version_flag("--version", std::string("vesk ") + VESK_VERSION);
    app.require_subcommand(1);

    auto* check = app.add_subcommand(
        "hook-check", "Print the messages waiting for the session's agent and mark it busy "
                      "(host prompt hook; reads the hook payload on stdin).");
    auto* idle = app.add_subcommand(
        "hook-idle", "Mark the session's agent idle (host stop hook; prints nothing).");
    auto* deliver =
        app.add_subcommand("deliver", "Queue the message on stdin for AGENT, sent by SENDER.");
    std::string agent;
    std::string sender;
    deliver->add_option("agent", agent, "Receiving agent's id")->required();
    deliver->add_option("sender", sender, "Sending agent's id")->required();
    app.footer("Data home: $ZOP_HOME, else $HOME/.zop. Session: the payload's session_id, else "
               "$VESK_SESSION_ID.\nExit status: hooks always 0; deliver 0 on success, 1 when "
               "refused or failed, 2 on a usage error.");

    // A sender (or agent) may start with '-', and may even be "--" or "-h": after "deliver",
    // every word is an operand, as if "--" had been given, unless the caller separated them
    // itself (`deliver -- AGENT SENDER` or `deliver AGENT -- SENDER`) or asks for help.
    std::vector<std::string> args;
    for (int i = argc - 1; i > 0; --i) {
        args.emplace_back(argv[i]); // CLI11 takes them last first
    }
    if (argc > 1 && std::string_view(argv[1]) == "deliver") {
        const std::string_view first = argc > 2 ? argv[2] : "";
        const bool separated = first == "--" || (argc == 5 && std::string_view(argv[3]) == "--");
        if (!separated && first != "-h" && first != "--help") {
            args.insert(args.end() - 1, "--");
        }
    }

    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            return app.exit(e); // --help, --version
        }
        std::string message = e.what();
        // The parser would only say that a command is required.
        const std::string_view first = argc > 1 ? argv[1] : "";
        const bool hook = first == "hook-check" || first == "hook-idle";
        const bool known = hook || first == "deliver";
        if (!first.empty() && first[0] != '-' && !known) {
            message = std::string("unknown command '") + argv[1] + "'";
        } else if (!message.empty()) {
            message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
        }
        report(message);
        if (hook) {
            // Hooks must never break the host: a misconfigured hook does nothing, says why and
            // still succeeds.
            report(std::string(first) + " did nothing; run 'vesk --help' for usage");
            return exit_ok;
        }
        report("run 'vesk --help' for usage");
        return exit_usage;
    }

    if (check->parsed()) {
        return run_hook_check();
    }
    if (idle->parsed()) {
        return run_hook_idle();
    }
    return run_deliver(agent, sender);
}
