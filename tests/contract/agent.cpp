/*
 * Drives the tool for one agent: deliver addresses it by home and name, hooks by home and session,
 * while inbox files and info.json are written straight into the perch. The caller's source
 * location is passed down through each run.
 */
#include "agent.hpp"

#include "support/check.hpp"
#include "support/files.hpp"
#include "support/inbox.hpp"

#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace hook_chain::contract {

// Members initialise in declaration order, so perch_ must stay declared last: create_perch reads
// the other three, and name and session are already moved from.
agent_handle::agent_handle(const SandboxHome& home, std::string name, std::string session)
    : home_(home.path()), name_(std::move(name)), session_(std::move(session)),
      perch_(create_perch(home_, name_, session_)) {}

agent_handle::agent_handle(fs::path home, std::string session)
    : home_(std::move(home)), session_(std::move(session)) {}

agent_handle agent_handle::for_session(const SandboxHome& home, std::string session) {
    return agent_handle(home.path(), std::move(session));
}

void agent_handle::deliver(std::string_view sender, std::string_view body,
                           std::source_location where) const {
    const HookResult d = run_deliver(home_, name_, sender, body, where);
    check_eq(d.exit_code, 0,
             "deliver to " + name_ +
                 " should exit 0 (the case needs the message queued), stderr: " + d.stderr_text,
             where);
}

HookResult agent_handle::hook(std::string_view word, std::string_view payload,
                              std::source_location where) const {
    return run_hook(home_, session_, word, payload, where);
}

HookResult agent_handle::check(std::string_view event, std::source_location where) const {
    return hook("hook-check", hook_payload(session_, event), where);
}

HookResult agent_handle::idle(std::source_location where) const {
    return hook("hook-idle", hook_payload(session_, "Stop"), where);
}

void agent_handle::drop_inbox_file(std::string_view file, std::string_view sender,
                                   std::string_view body) const {
    // Qualified because the member of the same name hides the free function and takes no perch
    // argument.
    hook_chain::drop_inbox_file(perch_, file, sender, body);
}

void agent_handle::take_session(std::string session) {
    // Set before the write, since agent_info_text reads session_; later hooks use the new session
    // too. The pid written is the calling process's own.
    session_ = std::move(session);
    write_file(perch_ / "info.json",
               agent_info_text(name_, session_, static_cast<unsigned>(::getpid())));
}

} // namespace hook_chain::contract
