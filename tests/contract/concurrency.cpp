// The case that runs at once what a busy agent's host and senders run at once: deliveries from
// several threads while two loops run hook-check for the same agent.
#include "contract/cases.hpp"
#include "contract/host_view.hpp"
#include "support/check.hpp"
#include "support/files.hpp"
#include "support/host_output.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"
#include "support/tool.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain::contract {
namespace {

struct sent_message {
    std::size_t sender = 0;
    std::size_t index = 0;
};

std::string conc_sender(std::size_t k) {
    return "writer-" + std::to_string(k);
}

// Names both the writer and the index, so each of the 36 sender and body pairs is distinct. The
// later checks rebuild these strings to recognise what was printed, so the sending and checking
// sides must both go through this function.
std::string conc_body(std::size_t k, std::size_t i) {
    return "message " + std::to_string(i) + " of writer " + std::to_string(k);
}

// Collects the first failure of any thread, to be raised on the case's own thread.
class first_error {
public:
    // Must be called from inside a catch block, where std::current_exception() has something to
    // return. Later calls leave the stored exception alone, so the first failure is the one
    // reported.
    void capture() noexcept {
        const std::lock_guard lock(mutex_);
        if (!error_) {
            error_ = std::current_exception();
        }
    }
    // Reads error_ without the mutex, so it belongs after every thread that might call capture()
    // has been joined.
    void rethrow() const {
        if (error_) {
            std::rethrow_exception(error_);
        }
    }
    // Polled by the running loops as a stop signal: once one thread has failed, the others start
    // no further work.
    bool any() const {
        const std::lock_guard lock(mutex_);
        return error_ != nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::exception_ptr error_;
};

} // namespace

// Runs in three phases. Writers and checkers first overlap until the writers finish; then, with
// all threads joined, the spool is compared with what was printed; last, a single loop drains the
// remainder and every message is counted. The middle phase must precede the drain, which would
// hand over the waiting messages it looks at.
void concurrent_use_loses_and_repeats_nothing() {
    constexpr std::size_t writers = 3, per_writer = 12, checkers = 2, max_checks = 400;
    const std::string agent = "busy-agent", session = "test-session-concurrent-951";
    SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), agent, session);

    // Starts at the full count before any thread exists, so a checker that is scheduled first
    // cannot read 0 and quit early.
    std::atomic<std::size_t> writing{writers};
    first_error error;
    // Sized up front with one list per checker: each thread appends only to its own, which needs
    // no lock and keeps that loop's printing order.
    std::vector<std::vector<std::pair<std::string, std::string>>> printed(checkers);
    std::vector<std::string> delivery_failures;
    std::mutex failures_mutex;

    // Returns true while the hook's output is not blank, which is what keeps the final drain
    // going.
    auto check_once = [&](std::vector<std::pair<std::string, std::string>>& into) {
        const HookResult r = run_hook_check(home.path(), session);
        check_eq(r.exit_code, 0, "hook-check should exit 0, stderr: " + r.stderr_text);
        host_output out;
        try {
            out = parse_host_output(r.stdout_text);
        } catch (const host_output_error& e) {
            fail(std::string("the host cannot read hook-check's output: ") + e.what() +
                 "\ngot: " + r.stdout_text);
        }
        for (const auto& m : out.messages) {
            // A message without a sender is kept under an empty name. That matches no writer, so
            // it surfaces at the end as printed but never sent.
            into.emplace_back(m.sender().value_or(std::string()), m.text);
        }
        return !out.blank;
    };

    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < writers; ++k) {
        threads.emplace_back([&, k] {
            try {
                for (std::size_t i = 0; i < per_writer && !error.any(); ++i) {
                    const HookResult d =
                        run_deliver(home.path(), agent, conc_sender(k), conc_body(k, i));
                    // A failed delivery is noted instead of thrown, so the writer carries on with
                    // its remaining messages.
                    if (d.exit_code != 0) {
                        const std::lock_guard lock(failures_mutex);
                        delivery_failures.push_back(conc_body(k, i) + ": exit " +
                                                    std::to_string(d.exit_code) +
                                                    ", stderr: " + d.stderr_text);
                    }
                }
            } catch (...) {
                error.capture();
            }
            // Stands after the catch so that a writer that failed is counted out as well.
            --writing;
        });
    }
    for (std::size_t c = 0; c < checkers; ++c) {
        threads.emplace_back([&, c] {
            try {
                // A checker may stop while messages are still pending; the drain after the joins
                // picks those up.
                for (std::size_t n = 0; n < max_checks && writing.load() > 0 && !error.any(); ++n) {
                    check_once(printed[c]);
                }
            } catch (...) {
                error.capture();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    error.rethrow();
    check(delivery_failures.empty(),
          std::string("every deliver should exit 0 while hooks run; failed: ") +
              (delivery_failures.empty() ? std::string() : delivery_failures.front()));

    // Everything has stopped: whatever was not printed yet still waits, under the marker. A row
    // marked delivered that no check printed is lost, and is named so.
    std::set<std::pair<std::string, std::string>> seen;
    // Merging into a set drops repeats, which is enough here: this step only asks whether a row
    // was printed at all.
    for (const auto& list : printed) {
        seen.insert(list.begin(), list.end());
    }
    std::vector<std::string> marked_unprinted, waiting;
    {
        // The inner block ends the connection's lifetime before the drain runs hook-check again.
        const spool_connection db = open_spool(perch / "spool.db");
        for (const spool_row& row : read_spool_rows(db.get())) {
            if (!seen.contains({row.from_id, row.body})) {
                (row.delivered == 0 ? waiting : marked_unprinted).push_back(row.body);
            }
        }
    }
    const std::string of_all = " of " + std::to_string(writers * per_writer) + " messages";
    check(marked_unprinted.empty(),
          std::to_string(marked_unprinted.size()) + of_all +
              " are lost: marked delivered in the spool, but no check printed them: " +
              listed(marked_unprinted));
    if (!waiting.empty()) {
        check(path_exists(perch / ".has-messages"),
              std::to_string(waiting.size()) + of_all +
                  " are pending and were never printed, but .has-messages is absent once all "
                  "deliveries and checks have stopped: " +
                  listed(waiting));
    }
    std::vector<std::pair<std::string, std::string>> drained;
    // Stops at the first blank output, with max_checks as the bound should the output never become
    // blank.
    for (std::size_t n = 0; n < max_checks && check_once(drained); ++n) {
    }
    check(!path_exists(perch / ".has-messages"),
          ".has-messages should be gone once hook-check prints nothing more");

    // Each message printed exactly once, in its writer's order within each loop's sequence.
    std::map<std::pair<std::string, std::string>, std::size_t> times;
    printed.push_back(drained);
    for (const auto& list : printed) {
        // Holds the last index printed for each sender. It starts afresh for each list because
        // nothing records how the two loops' outputs interleaved.
        std::map<std::string, std::size_t> next_of;
        for (const auto& [sender, body] : list) {
            ++times[{sender, body}];
            for (std::size_t k = 0; k < writers; ++k) {
                for (std::size_t i = 0; i < per_writer; ++i) {
                    if (sender == conc_sender(k) && body == conc_body(k, i)) {
                        // The first message seen from a sender sets the mark, whatever its index.
                        // After index 3, index 5 passes since 3 < 5; a following 4 fails, and so
                        // does a second 5.
                        auto [at, fresh] = next_of.try_emplace(sender, i);
                        check(fresh || at->second < i,
                              json_quoted(body) + " was printed after a later message of " +
                                  sender);
                        at->second = i;
                    }
                }
            }
        }
    }
    std::string lost, repeated;
    for (std::size_t k = 0; k < writers; ++k) {
        for (std::size_t i = 0; i < per_writer; ++i) {
            const auto it = times.find({conc_sender(k), conc_body(k, i)});
            const std::size_t n = it == times.end() ? 0 : it->second;
            if (n == 0) {
                lost += (lost.empty() ? "" : ", ") + json_quoted(conc_body(k, i));
            } else if (n > 1) {
                repeated += (repeated.empty() ? "" : ", ") + json_quoted(conc_body(k, i)) + " " +
                            std::to_string(n) + " times";
            }
            // Removing each expected pair leaves in the map only what no writer sent.
            if (it != times.end()) {
                times.erase(it);
            }
        }
    }
    std::string strangers;
    for (const auto& [m, n] : times) {
        strangers +=
            (strangers.empty() ? "" : ", ") + json_quoted(m.first) + ": " + json_quoted(m.second);
    }
    // Tests all three kinds of error together, so one failure message names every lost, repeated
    // and unknown message.
    check(lost.empty() && repeated.empty() && strangers.empty(),
          "of " + std::to_string(writers * per_writer) +
              " messages delivered while two loops ran hook-check" +
              (lost.empty() ? "" : "; never printed: " + lost) +
              (repeated.empty() ? "" : "; printed more than once: " + repeated) +
              (strangers.empty() ? "" : "; printed but never sent: " + strangers));
}

} // namespace hook_chain::contract
