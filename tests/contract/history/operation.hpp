// A random history as data: the operations it is made of, one after another. Drawing one is
// generate.hpp, what its steps are made of steps.hpp, what each must do model.hpp, performing
// one against the tool replay.hpp. Throws nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hook_chain::history {

enum class op_kind : std::uint8_t {
    deliver,          // `vesk deliver` to agent `agent`
    drop_inbox,       // a message file written into agent `agent`'s inbox, then renamed
    check,            // hook-check for agent `agent`'s session with `event`
    idle,             // hook-idle for agent `agent`'s session
    register_agent,   // one more agent with a session of its own
    move_session,     // agent `agent`'s session moves to agent `other`
    damage_neighbour, // a perch beside the agents with a broken info.json (kind `variant`)
    damage_cache,     // the session cache overwritten (kind `variant`)
    // Registrations a host's hooks run ahead of: the host already fires hooks with the session
    // before any info.json carries it.
    make_perch,  // one more agent's perch made, its info.json not written yet
    new_session, // agent `agent`'s host starts a session its info.json does not carry yet; its
                 // info.json is emptied meanwhile when `variant` says so (empties_info)
    write_info,  // agent `agent`'s info.json written in place to carry its host's session
};

struct operation {
    op_kind kind = op_kind::check;
    unsigned agent = 0; // index of the agent in the order of registration
    unsigned other = 0;
    unsigned variant = 0;
    std::string sender;
    std::string body;           // as written to stdin or into the file
    std::string event;          // JSON text of hook_event_name; empty: member missing
    std::int64_t name_time = 0; // drop_inbox: the nanoseconds in the file's name
    friend bool operator==(const operation&, const operation&) = default;
};

struct history {
    std::vector<operation> ops;
    friend bool operator==(const history&, const history&) = default;
};

} // namespace hook_chain::history
