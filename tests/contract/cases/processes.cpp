// What a command leaves running when it exits.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "support/check.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/tool.hpp"

#include <string>
#include <string_view>

namespace hook_chain::contract {

// A host reads a hook's output to its end: a process the hook leaves behind holding it would
// stall the host. The suite ends such processes after each run and records them in the case's
// journal, where this case reads them.
void commands_leave_nothing_running() {
    SandboxHome home = setup_home();
    const agent_handle agent(home, "finish-agent", "test-session-finish-1101");
    auto check_last_run = [&](std::string_view command) {
        const case_journal* journal = current_journal();
        if (journal == nullptr || journal->runs.empty()) {
            return;
        }
        const std::string& left = journal->runs.back().leftovers;
        check(left.empty(),
              std::string(command) + " should leave nothing running when it exits; it " + left);
    };
    agent.deliver("finish-sender", "one message");
    check_last_run("deliver");
    read_check(agent.check());
    check_last_run("hook-check handing a message over");
    read_check(agent.check());
    check_last_run("hook-check with nothing waiting");
    check_eq(agent.idle().exit_code, 0, "hook-idle should exit 0");
    check_last_run("hook-idle");
}

} // namespace hook_chain::contract
