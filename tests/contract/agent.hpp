// One agent of a case's sandbox, as the contract's cases act for it and for its host: the home
// it lives in, its name and the session the host knows it by. Registering it lays out its perch
// (create_perch); every other call runs the tool or writes what a sender or the host writes.
// Throws what the fixtures and tool runners throw; a deliver the case relies on that fails aborts
// the case (check_failure).
#pragma once

#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace hook_chain::contract {

// The event a host sends before each prompt; the tool hands messages over on it.
inline constexpr std::string_view prompt_event = "UserPromptSubmit";

class agent_handle {
public:
    // Registers `name` with `session` in `home`.
    agent_handle(const SandboxHome& home, std::string name, std::string session);

    // The host's `session` in `home` with no perch carrying it: its hooks run, nothing is
    // registered, and name() and perch() are empty.
    static agent_handle for_session(const SandboxHome& home, std::string session);

    const std::filesystem::path& home() const noexcept { return home_; }
    const std::string& name() const noexcept { return name_; }
    const std::string& session() const noexcept { return session_; }
    const std::filesystem::path& perch() const noexcept { return perch_; }

    // Queues a message through the tool's own deliver. The case needs it queued (the promise
    // under test is not deliver's), so a deliver that does not exit 0 aborts the case.
    void deliver(std::string_view sender, std::string_view body,
                 std::source_location where = std::source_location::current()) const;

    // Runs hook `word` for the agent's session with `payload`, as the host does.
    HookResult hook(std::string_view word, std::string_view payload,
                    std::source_location where = std::source_location::current()) const;

    // hook-check with the payload of `event`; hook-idle with the payload of Stop.
    HookResult check(std::string_view event = prompt_event,
                     std::source_location where = std::source_location::current()) const;
    HookResult idle(std::source_location where = std::source_location::current()) const;

    // Leaves the message file `file` in the agent's inbox as a sender does (drop_inbox_file).
    void drop_inbox_file(std::string_view file, std::string_view sender,
                         std::string_view body) const;

    // The host moves `session` to this agent: its info.json is rewritten to carry it.
    void take_session(std::string session);

private:
    agent_handle(std::filesystem::path home, std::string session);

    std::filesystem::path home_;
    std::string name_;
    std::string session_;
    std::filesystem::path perch_;
};

} // namespace hook_chain::contract
