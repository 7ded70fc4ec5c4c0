// Writers and hosts that stall or go away while a check runs: another writer of the spool caught
// in the middle of a delivery, and a host whose end of the output is gone. Each is laid out so
// that the moment that matters is certain, never left to the scheduler: the case itself holds
// the writer's transaction open for the whole check, and a host's broken output is broken before
// the tool starts.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/tool.hpp"

#include <filesystem>
#include <map>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain::contract {
namespace {

void exec_sql(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error("\"" + sql + "\" failed: " + sqlite3_errmsg(db));
    }
}

// A delivery by another writer, caught between raising .has-messages and committing its row,
// as the contract lets a writer be: the row is written inside a write transaction that stays
// open until commit() (or, if the case ends first, is rolled back when the connection closes).
class delivery_in_flight {
public:
    delivery_in_flight(const fs::path& perch, const std::string& sender, const std::string& body)
        : db_(open_spool(perch / "spool.db")) {
        exec_sql(db_.get(), "BEGIN IMMEDIATE");
        exec_sql(db_.get(), std::string(spool_schema));
        sqlite3_stmt* raw = nullptr;
        const char* insert = "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                             "VALUES (?1, ?2, 0, 0)";
        if (sqlite3_prepare_v2(db_.get(), insert, -1, &raw, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string("cannot prepare the insert: ") +
                                     sqlite3_errmsg(db_.get()));
        }
        sqlite3_bind_text(raw, 1, sender.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(raw, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        const int stepped = sqlite3_step(raw);
        sqlite3_finalize(raw);
        if (stepped != SQLITE_DONE) {
            throw std::runtime_error(std::string("cannot insert the row in flight: ") +
                                     sqlite3_errmsg(db_.get()));
        }
        write_file(perch / ".has-messages", "");
    }

    void commit() { exec_sql(db_.get(), "COMMIT"); }

private:
    spool_connection db_;
};

// Every message the prompts print from now on, repeats included, until one prints nothing.
std::vector<host_message> printed_until_blank(const agent_handle& agent, std::size_t at_most) {
    std::vector<host_message> all;
    for (std::size_t n = 0; n < at_most; ++n) {
        const std::vector<host_message> got = messages_in(read_check(agent.check()));
        if (got.empty()) {
            return all;
        }
        all.insert(all.end(), got.begin(), got.end());
    }
    fail("hook-check still prints messages after " + std::to_string(at_most) + " checks");
}

// Fails unless `printed` holds each of `sent` exactly once (in that order), saying which
// messages were lost and which repeated.
void check_each_once(const std::vector<host_message>& printed, const std::vector<std::string>& sent,
                     const std::string& when) {
    std::map<std::string, std::size_t> times;
    for (const auto& m : printed) {
        ++times[m.text];
    }
    std::string lost, repeated;
    for (const auto& body : sent) {
        const std::size_t n = times[body];
        if (n == 0) {
            lost += (lost.empty() ? "" : ", ") + json_quoted(body);
        } else if (n > 1) {
            repeated += (repeated.empty() ? "" : ", ") + json_quoted(body) + " " +
                        std::to_string(n) + " times";
        }
    }
    check(lost.empty() && repeated.empty(),
          when + (lost.empty() ? "" : "; lost (never printed): " + lost) +
              (repeated.empty() ? "" : "; printed more than once without a kill: " + repeated));
    check(bodies_of(printed) == sent, when + ": the messages should come oldest first, " +
                                          listed(sent) + ", got " + listed(bodies_of(printed)));
}

// The host's standard output for a hook that cannot be written: a full device, a closed
// descriptor, a pipe whose reading end the host closed before the hook started. The run goes
// through a shell that breaks the output and then runs the tool itself.
struct broken_output {
    std::string_view what;
    std::string_view script; // $1: a path for a FIFO; "$@" after shift: the tool and its words
};

constexpr broken_output broken_outputs[] = {
    {"standard output a full device", R"(shift; exec "$@" >/dev/full)"},
    {"standard output closed", R"(shift; exec "$@" >&-)"},
    {"a pipe whose reading end the host closed",
     R"(f=$1; shift; exec 3<>"$f"; exec >"$f" 3<&-; exec "$@")"},
};

HookResult check_into(const agent_handle& agent, const broken_output& host, const fs::path& fifo) {
    const child_command tool = hook_command(agent.home(), agent.session(), "hook-check");
    child_command shell = tool;
    shell.program = "/bin/sh";
    shell.args = {"-c", std::string(host.script), "host", fifo.string(), tool.program.string()};
    shell.args.insert(shell.args.end(), tool.args.begin(), tool.args.end());
    return run_tool(shell, hook_payload(agent.session(), prompt_event),
                    {"cannot start the host's shell", "cannot wait for the host's shell"});
}

} // namespace

void stalled_writers_and_hosts_lose_nothing() {
    SandboxHome home = setup_home();

    // A writer holds its transaction across a whole check: the check cannot know of its row, and
    // must not clear the marker the writer raised for it.
    {
        const agent_handle agent(home, "stalled-writer-agent", "test-session-stall-2501");
        agent.deliver("stall-sender", "drained before the writer came");
        printed_until_blank(agent, 4);
        const std::string late = "committed while a hook-check ran";
        delivery_in_flight writer(agent.perch(), "slow-writer", late);
        const std::vector<host_message> during = messages_in(read_check(agent.check()));
        writer.commit();
        check(path_exists(agent.perch() / ".has-messages"),
              "a delivery that held its transaction open across a hook-check raised "
              ".has-messages before it committed, and the check removed it: the message "
              "committed after the check waits without its marker (a check may clear the marker "
              "only under the spool's write lock, after a last look)");
        std::vector<host_message> printed = during;
        const std::vector<host_message> after = printed_until_blank(agent, 4);
        printed.insert(printed.end(), after.begin(), after.end());
        check_each_once(printed, {late}, "a delivery committed right after a hook-check");
    }

    // A message waits when another writer starts a delivery and holds it across the check: a
    // check hands over nothing until the writer lets go, or marks exactly what it printed.
    {
        const agent_handle agent(home, "held-spool-agent", "test-session-stall-2502");
        agent.deliver("stall-sender", "waiting before the writer came");
        const std::string late = "delivered while the check held its rows";
        delivery_in_flight writer(agent.perch(), "slow-writer", late);
        const std::vector<host_message> during = messages_in(read_check(agent.check()));
        writer.commit();
        std::vector<host_message> printed = during;
        const std::vector<host_message> after = printed_until_blank(agent, 4);
        printed.insert(printed.end(), after.begin(), after.end());
        check_each_once(printed, {"waiting before the writer came", late},
                        "a check while another writer held the spool, then prompts");
    }

    // The host's end of the output is gone before the check writes: nothing may be marked.
    for (const broken_output& host : broken_outputs) {
        const std::string name = "broken-host-" + std::to_string(&host - broken_outputs) + "-agent";
        const agent_handle agent(home, name, "test-session-" + name);
        agent.deliver("stall-sender", "in the spool, before the host went away");
        agent.drop_inbox_file("1700000000000000000-25.msg", "inbox-sender",
                              "in the inbox, before the host went away");
        const fs::path fifo = home.path() / (name + ".fifo");
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot make the FIFO " + fifo.string());
        }
        check_into(agent, host, fifo);
        check_each_once(
            printed_until_blank(agent, 4),
            {"in the spool, before the host went away", "in the inbox, before the host went away"},
            "a hook-check with " + std::string(host.what) + ", then prompts");
    }
}

} // namespace hook_chain::contract
