// Writers and hosts that stall or go away while a check runs: another writer of the spool caught
// in the middle of a delivery, a host whose end of the output is gone, and a host that stops
// reading and kills the check while it writes. Each is laid out so that the moment that matters
// is certain, never left to the scheduler: the case itself holds the writer's transaction open
// for the whole check, a host's broken output is broken before the tool starts, and a killed
// check is killed only once it is stuck in a write it cannot finish.
#include "contract/agent.hpp"
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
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

// Fails unless `printed` holds each of `sent` exactly once, in any order, saying which messages
// were lost and which repeated.
void check_once(const std::vector<host_message>& printed, const std::vector<std::string>& sent,
                const std::string& when) {
    std::map<std::string, std::size_t> times;
    for (const auto& m : printed) {
        ++times[m.text];
    }
    const auto quoted = [](const std::string& body) {
        return body.size() > 80 ? json_quoted(body.substr(0, 80)) + "..." : json_quoted(body);
    };
    std::string lost, repeated;
    for (const auto& body : sent) {
        const std::size_t n = times[body];
        if (n == 0) {
            lost += (lost.empty() ? "" : ", ") + quoted(body);
        } else if (n > 1) {
            repeated +=
                (repeated.empty() ? "" : ", ") + quoted(body) + " " + std::to_string(n) + " times";
        }
    }
    check(lost.empty() && repeated.empty(),
          when + (lost.empty() ? "" : "; lost (never printed): " + lost) +
              (repeated.empty() ? "" : "; printed more than once without a kill: " + repeated));
}

// Fails unless `printed` holds each of `sent` exactly once, in that order.
void check_each_once(const std::vector<host_message>& printed, const std::vector<std::string>& sent,
                     const std::string& when) {
    check_once(printed, sent, when);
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

void make_fifo(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the FIFO " + path.string());
    }
}

unique_fd open_or_throw(const fs::path& path, int flags) {
    unique_fd fd(retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); }));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    return fd;
}

// A host that reads a hook's output slowly and may kill it. The tool runs as the job of a
// shell, its standard output on a FIFO the case reads; the shell waits for a word on a second
// FIFO: "kill" kills the hook's whole process group (the shell included) at once, as a host
// that gives up on a hook does; "done" lets it finish.
constexpr std::string_view killing_host_script =
    R"(out=$1; ctl=$2; shift 2; exec 3<&0; "$@" <&3 >"$out" 3<&- & )"
    R"(tool=$!; exec 3<&-; read what <"$ctl"; )"
    R"([ "$what" = kill ] && kill -KILL 0; wait "$tool")";

// The host's side of check_with_killing_host, on a thread of its own while the case's thread
// runs the tool (so that the run is in the case's transcript): reads the first `first_chunk`
// bytes, stops, and kills the tool once the pipe is full, or reads the rest once the tool has
// finished its output. Ends when the run does, whatever the tool did.
class killing_host {
public:
    killing_host(const fs::path& dir, std::size_t first_chunk)
        : out_path_(dir / "hook-output.fifo"), ctl_path_(dir / "host-control.fifo"),
          first_chunk_(first_chunk) {
        make_fifo(out_path_);
        make_fifo(ctl_path_);
        // Opened before the tool starts: the shell's opening for writing then never waits, and
        // its read of the word never meets a FIFO without a writer.
        output_ = open_or_throw(out_path_, O_RDONLY | O_NONBLOCK);
        control_ = open_or_throw(ctl_path_, O_RDWR);
        // The usual size, set anyway: the case's messages are sized against it.
        if (::fcntl(output_.get(), F_SETPIPE_SZ, 64 * 1024) < 0) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot size the pipe of " + out_path_.string());
        }
    }

    const fs::path& output_path() const noexcept { return out_path_; }
    const fs::path& control_path() const noexcept { return ctl_path_; }

    // Plays the host until the tool is killed or has finished its output, or `run_over` is set
    // (the run ended without the tool ever opening the output). Returns what the host read
    // whole: nothing when it killed the tool.
    std::optional<std::string> play(const std::atomic<bool>& run_over) {
        bool kill = false;
        const word_on_exit say{control_, kill};
        std::string read_so_far;
        char buffer[4096];
        for (;;) {
            const bool reading = read_so_far.size() < first_chunk_;
            pollfd end{output_.get(), reading ? short{POLLIN} : short{0}, 0};
            if (retry_on_eintr([&] { return ::poll(&end, 1, 2); }) < 0) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot wait for " + out_path_.string());
            }
            if ((end.revents & POLLIN) != 0) {
                const std::size_t want = std::min(sizeof buffer, first_chunk_ - read_so_far.size());
                const ssize_t n =
                    retry_on_eintr([&] { return ::read(output_.get(), buffer, want); });
                if (n > 0) {
                    read_so_far.append(buffer, static_cast<std::size_t>(n));
                }
                continue;
            }
            if ((end.revents & POLLHUP) != 0) {
                break; // every writer closed the FIFO: the tool finished its output
            }
            if (run_over) {
                return std::nullopt;
            }
            if (!reading && pipe_is_full()) {
                kill = true;
                return std::nullopt;
            }
        }
        for (ssize_t n; (n = retry_on_eintr(
                             [&] { return ::read(output_.get(), buffer, sizeof buffer); })) > 0;) {
            read_so_far.append(buffer, static_cast<std::size_t>(n));
        }
        return read_so_far;
    }

private:
    // Whatever ends play(), the shell gets its word, so that the run ends.
    struct word_on_exit {
        const unique_fd& control;
        const bool& kill;
        ~word_on_exit() {
            const std::string_view word = kill ? "kill\n" : "done\n";
            [[maybe_unused]] const auto n =
                retry_on_eintr([&] { return ::write(control.get(), word.data(), word.size()); });
        }
    };

    // True when the pipe has no room left: a writer with more to write is blocked in that write.
    // Asked through a writing end of the case's own, held for a moment, which the tool never
    // notices.
    bool pipe_is_full() const {
        const unique_fd probe = open_or_throw(out_path_, O_WRONLY | O_NONBLOCK);
        pollfd room{probe.get(), POLLOUT, 0};
        return retry_on_eintr([&] { return ::poll(&room, 1, 0); }) == 0;
    }

    fs::path out_path_;
    fs::path ctl_path_;
    std::size_t first_chunk_;
    unique_fd output_;
    unique_fd control_;
};

// Runs hook-check for `agent` with a host that reads the first `first_chunk` bytes of its output,
// then stops reading. Once the pipe is full, the tool is stuck in a write it cannot finish, and
// the host kills it: then the host has no whole output (std::nullopt). A tool whose output fits
// in the pipe finishes, and the host reads all of it. Every wait ends when the run does; the
// run's time limit ends a tool that hangs.
std::optional<HookResult> check_with_killing_host(const agent_handle& agent, const fs::path& dir,
                                                  std::size_t first_chunk) {
    killing_host host(dir, first_chunk);
    const child_command tool = hook_command(agent.home(), agent.session(), "hook-check");
    child_command shell = tool;
    shell.program = "/bin/sh";
    shell.args = {"-c",
                  std::string(killing_host_script),
                  "host",
                  host.output_path().string(),
                  host.control_path().string(),
                  tool.program.string()};
    shell.args.insert(shell.args.end(), tool.args.begin(), tool.args.end());
    std::atomic<bool> run_over = false;
    auto hosting = std::async(std::launch::async, [&] { return host.play(run_over); });
    HookResult run;
    try {
        run = run_tool(shell, hook_payload(agent.session(), prompt_event),
                       {"cannot start the host's shell", "cannot wait for the host's shell"});
    } catch (...) {
        run_over = true;
        hosting.wait();
        throw;
    }
    run_over = true;
    const std::optional<std::string> whole = hosting.get();
    if (!whole) {
        return std::nullopt;
    }
    run.stdout_text = *whole;
    return run;
}

// A tool run on a thread of the case's own, for runs that must go on while the case's thread
// does something else. Its transcript goes into a journal of its own (a journal belongs to one
// thread) and joins the case's when the case's thread takes the result. Stays where it was made:
// its thread refers to it.
class background_run {
public:
    background_run(child_command command, std::string input, run_failure_texts texts) {
        if (const case_journal* journal = current_journal(); journal != nullptr) {
            journal_.deadline = journal->deadline;
        }
        result_ =
            std::async(std::launch::async, [this, command = std::move(command),
                                            input = std::move(input), texts = std::move(texts)] {
                const journal_scope scope(journal_);
                return run_tool(command, input, texts);
            });
    }
    background_run(const background_run&) = delete;
    background_run& operator=(const background_run&) = delete;

    void wait_until(std::chrono::steady_clock::time_point until) const {
        result_.wait_until(until);
    }

    // Waits for the run; its transcript joins the case's, also when the run failed.
    HookResult get() {
        const auto adopt = [&] {
            if (case_journal* journal = current_journal(); journal != nullptr) {
                std::move(journal_.runs.begin(), journal_.runs.end(),
                          std::back_inserter(journal->runs));
                journal_.runs.clear();
            }
        };
        try {
            HookResult r = result_.get();
            adopt();
            return r;
        } catch (...) {
            adopt();
            throw;
        }
    }

private:
    case_journal journal_;
    std::future<HookResult> result_;
};

// Another process holding an agent's spool for a while: a reader inside an open read transaction
// (its shared lock keeps every writer from committing), or a writer holding the exclusive lock
// (no one reads or writes). The case lets go with release(); a hold the case never released ends
// when the connection closes.
class foreign_hold {
public:
    enum class kind { reader, writer };

    foreign_hold(const fs::path& perch, kind k) : db_(open_spool(perch / "spool.db")) {
        if (k == kind::writer) {
            exec_sql(db_.get(), "BEGIN EXCLUSIVE");
        } else {
            exec_sql(db_.get(), "BEGIN; SELECT COUNT(*) FROM messages");
        }
    }

    void release() { exec_sql(db_.get(), "COMMIT"); }

private:
    spool_connection db_;
};

// How long the case holds a spool while checks and deliveries run: longer than a hook may wait
// for a lock (the bundled vesk waits a second) by a margin load cannot eat, short enough to cost
// the profile little.
constexpr auto hold_time = std::chrono::milliseconds{2000};

// One agent whose spool another process holds while a check, a delivery or both run. A reader
// with a check alone shows a check that printed and cannot mark (a delivery waiting to commit
// would keep the check from reading at all); a writer keeps both from the spool.
struct held_spool {
    std::string_view what; // for failure texts
    foreign_hold::kind kind;
    bool checks;
    bool delivers;
    std::string_view agent;
    std::string_view session;
};

constexpr held_spool held_spools[] = {
    {"a reader held the spool", foreign_hold::kind::reader, true, false, "read-held-check-agent",
     "test-session-stall-2504"},
    {"a reader held the spool", foreign_hold::kind::reader, false, true, "read-held-deliver-agent",
     "test-session-stall-2505"},
    {"a writer held the spool", foreign_hold::kind::writer, true, true, "write-held-agent",
     "test-session-stall-2506"},
};

// Fails unless each of `spool_sent` and `inbox_sent` came once and the order held: the spool's
// messages in the order they were queued, the inbox file after the first `waited_before` of them,
// which waited before it. Where a delivery made during the hold stands against the inbox file
// depends on which check saw it first, as each check's own order allows.
void check_once_in_order_after_hold(const std::vector<host_message>& printed,
                                    const std::vector<std::string>& spool_sent,
                                    const std::string& inbox_sent, std::size_t waited_before,
                                    const std::string& when) {
    std::vector<std::string> all = spool_sent;
    all.push_back(inbox_sent);
    check_once(printed, all, when);
    const std::vector<std::string> bodies = bodies_of(printed);
    std::vector<std::string> spool_order = bodies;
    std::erase(spool_order, inbox_sent);
    check(spool_order == spool_sent, when + ": the spool's messages should come in the order " +
                                         "they were queued, " + listed(spool_sent) + ", got " +
                                         listed(bodies));
    const auto inbox_at = std::find(bodies.begin(), bodies.end(), inbox_sent) - bodies.begin();
    check(inbox_at >= static_cast<std::ptrdiff_t>(waited_before),
          when + ": the inbox file came before a spool message that waited before it, " +
              listed(bodies) + " (while the spool cannot be read, its messages and those behind " +
              "them wait)");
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

    // Another process holds the spool (a reader, a writer) for a while; meanwhile a check runs,
    // a delivery waits, or both. The case lets go once they have ended, or after the hold time,
    // then prompts follow: nothing repeated, nothing lost, the order kept, every deliver exits
    // 0. The agents' holds run at once, so the profile waits out one hold, not three.
    {
        struct held_run {
            const held_spool& spool;
            agent_handle agent;
            std::vector<std::string> spool_sent;
            std::string inbox_sent;
            std::unique_ptr<background_run> check;
            std::unique_ptr<background_run> delivery;
            // Last, so that it goes first: a case that fails lets go before it waits for the
            // runs the hold keeps waiting.
            std::optional<foreign_hold> hold;
        };
        std::vector<held_run> runs;
        for (const held_spool& spool : held_spools) {
            runs.push_back(
                {spool,
                 agent_handle(home, std::string(spool.agent), std::string(spool.session)),
                 {"queued before the hold (" + std::string(spool.agent) + ")"},
                 "in the inbox before the hold (" + std::string(spool.agent) + ")",
                 {},
                 {},
                 {}});
            held_run& r = runs.back();
            r.agent.deliver("stall-sender", r.spool_sent[0]);
            r.agent.drop_inbox_file("1700000000000000000-27.msg", "inbox-sender", r.inbox_sent);
            if (spool.delivers) {
                r.spool_sent.push_back("delivered during the hold (" + std::string(spool.agent) +
                                       ")");
            }
        }
        const auto held_since = std::chrono::steady_clock::now();
        for (held_run& r : runs) {
            r.hold.emplace(r.agent.perch(), r.spool.kind);
            if (r.spool.checks) {
                r.check = std::make_unique<background_run>(
                    hook_command(r.agent.home(), r.agent.session(), "hook-check"),
                    hook_payload(r.agent.session(), prompt_event),
                    run_failure_texts{"cannot start hook-check", "cannot wait for hook-check"});
            }
            if (r.spool.delivers) {
                r.delivery = std::make_unique<background_run>(
                    deliver_command(r.agent.home(), r.agent.name(), "stall-sender"),
                    r.spool_sent.back(),
                    run_failure_texts{"cannot start deliver", "cannot wait for deliver"});
            }
        }
        for (held_run& r : runs) {
            for (const auto* run : {&r.check, &r.delivery}) {
                if (*run) {
                    (*run)->wait_until(held_since + hold_time);
                }
            }
            r.hold->release();
        }
        for (held_run& r : runs) {
            const std::string when = "while " + std::string(r.spool.what) + " for " +
                                     std::to_string(hold_time.count()) + " ms";
            std::vector<host_message> printed;
            if (r.check) {
                printed = messages_in(read_check(r.check->get()));
            }
            if (r.delivery) {
                const HookResult delivered = r.delivery->get();
                check(delivered.exit_code == 0,
                      "deliver " + when + " should wait for the spool and exit 0, got " +
                          std::to_string(delivered.exit_code) +
                          "; stderr: " + delivered.stderr_text +
                          " (deliver may wait up to a minute for a spool another process holds)");
            }
            const std::vector<host_message> after = printed_until_blank(r.agent, 4);
            printed.insert(printed.end(), after.begin(), after.end());
            check_once_in_order_after_hold(printed, r.spool_sent, r.inbox_sent, 1,
                                           std::string(r.spool.checks ? "a hook-check" : "") +
                                               (r.spool.checks && r.spool.delivers ? " and " : "") +
                                               (r.spool.delivers ? "a deliver" : "") + " " + when +
                                               ", then prompts");
        }
    }

    // The host reads the beginning of a long output, stops reading, and kills the check while
    // it is stuck in its write: the host has no whole output, so nothing may count as handed
    // over, and every message reaches the next prompts once, in order, under its marker.
    {
        const agent_handle agent(home, "killed-writer-agent", "test-session-stall-2503");
        std::vector<std::string> sent;
        // Larger together than the pipe and the host's first read, each far smaller than the
        // pipe: a tool that marks messages as it writes them has marked some by the time the
        // pipe is full, and no budget of whole messages ends exactly at a full pipe.
        for (int k = 0; k < 6; ++k) {
            sent.push_back("spool message " + std::to_string(k) + " of a long output: " +
                           std::string(20 * 1024, static_cast<char>('a' + k)));
        }
        seed_spool_rows(agent.perch() / "spool.db", "stall-sender", sent);
        write_file(agent.perch() / ".has-messages", "");
        sent.push_back("inbox message of a long output: " + std::string(20 * 1024, 'z'));
        agent.drop_inbox_file("1700000000000000000-26.msg", "inbox-sender", sent.back());
        const std::optional<HookResult> whole = check_with_killing_host(agent, home.path(), 4096);
        std::vector<host_message> printed;
        if (!whole) {
            check(path_exists(agent.perch() / ".has-messages"),
                  "a hook-check killed while it wrote its output (the host had read 4096 bytes "
                  "of it) left .has-messages absent, though every message still waits for the "
                  "host");
        } else {
            printed = messages_in(read_check(*whole));
        }
        const std::vector<host_message> after = printed_until_blank(agent, sent.size() + 2);
        printed.insert(printed.end(), after.begin(), after.end());
        check_each_once(printed, sent,
                        !whole ? "a hook-check killed while it wrote its output (the host had "
                                 "read 4096 bytes of it), then prompts"
                               : "a hook-check whose host read slowly, then prompts");
    }
}

} // namespace hook_chain::contract
