// Many real vesk processes at once against one agent: deliveries racing hook-checks, hook-checks
// racing each other, hook-checks and deliveries killed at random points, and a spool held by
// someone else. Each test proves the same promise from another side: no message is ever lost,
// and none is printed twice unless the run that printed it died before it could record that.
// Random choices come from fixed seeds; every test is bounded by a fixed amount of work.
#include "e2e_support.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk_test::printed_message;

// A sanitized vesk starts several times slower; the same races with fewer messages keep each
// test within its budget there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int work_divisor = 5;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int work_divisor = 5;
#else
constexpr int work_divisor = 1;
#endif
#else
constexpr int work_divisor = 1;
#endif

// The bodies the stress tests send are "<sender> #<n>", n counting up from 0 per sender.
std::string body_of(const std::string& sender, int n) {
    return sender + " #" + std::to_string(n);
}

int number_of(const std::string& body) {
    auto hash = body.rfind(" #");
    return hash == std::string::npos ? -1 : std::stoi(body.substr(hash + 2));
}

// Writes an inbox file the way other agents do: under a name without the msg extension first,
// then renamed, so no reader ever sees half a message. `n` orders the names.
void drop_inbox_file(const fs::path& perch, const std::string& sender, int n) {
    const auto name = std::to_string(1700000000000000000LL + n) + "-4242";
    const auto temp = perch / "inbox" / (name + ".tmp");
    vesk_test::write_text(temp, "__REPLY_TO__:" + sender + "\n" + body_of(sender, n));
    fs::rename(temp, perch / "inbox" / (name + ".msg"));
}

std::size_t count_inbox(const fs::path& perch) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(perch / "inbox")) {
        n += entry.path().extension() == ".msg" ? 1U : 0U;
    }
    return n;
}

// The bodies of the spool's pending rows, read through the test's own connection.
std::set<std::string> pending_bodies(const fs::path& spool_file) {
    std::set<std::string> bodies;
    if (!fs::exists(spool_file)) {
        return bodies;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(spool_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0", -1, &stmt,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            bodies.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return bodies;
}

// Everything wrong with a set of hook outputs, given how many messages each sender sent:
// a message missing, printed twice or never sent; a sender's messages out of order inside one
// output; or two outputs interleaving one sender's messages, which no serial order of the drains
// could explain.
std::vector<std::string>
exactly_once_in_order(const std::vector<std::vector<printed_message>>& outputs,
                      const std::map<std::string, int>& sent) {
    std::vector<std::string> problems;
    std::map<std::string, int> seen;
    std::map<std::string, std::vector<std::pair<int, int>>> stretches; // sender -> [first, last]
    for (const auto& output : outputs) {
        std::map<std::string, std::pair<int, int>> in_this;
        for (const auto& m : output) {
            ++seen[m.body];
            const int n = number_of(m.body);
            auto [it, fresh] = in_this.try_emplace(m.sender, n, n);
            if (!fresh) {
                if (n <= it->second.second) {
                    problems.push_back(m.body + " printed after " +
                                       body_of(m.sender, it->second.second));
                }
                it->second.second = n;
            }
        }
        for (const auto& [sender, stretch] : in_this) {
            stretches[sender].push_back(stretch);
        }
    }
    for (auto& [sender, list] : stretches) {
        std::sort(list.begin(), list.end());
        for (std::size_t i = 1; i < list.size(); ++i) {
            if (list[i].first <= list[i - 1].second) {
                problems.push_back("two outputs interleave " + sender + "'s messages around " +
                                   body_of(sender, list[i].first));
            }
        }
    }
    for (const auto& [sender, count] : sent) {
        for (int n = 0; n < count; ++n) {
            auto it = seen.find(body_of(sender, n));
            const int times = it == seen.end() ? 0 : it->second;
            if (times != 1) {
                problems.push_back(body_of(sender, n) + " printed " + std::to_string(times) +
                                   " times");
            }
            if (it != seen.end()) {
                seen.erase(it);
            }
        }
    }
    for (const auto& [body, times] : seen) {
        problems.push_back(body + " printed but never sent");
    }
    return problems;
}

std::string first_problems(const std::vector<std::string>& problems) {
    std::string text = std::to_string(problems.size()) + " problem(s):";
    for (std::size_t i = 0; i < problems.size() && i < 20; ++i) {
        text += "\n  " + problems[i];
    }
    return text;
}

class stress : public ::testing::Test {
protected:
    static constexpr const char* agent = "busy-agent";
    static constexpr const char* session = "s-busy";

    vesk_test::temp_dir root;
    fs::path home = root.path() / "home";
    fs::path data = home / ".zop";
    fs::path perch = vesk_test::make_perch(data, agent, session);
    fs::path spool_file = perch / "spool.db";
    std::atomic<int> io_count{0};

    // A directory for one child's stdin, stdout and stderr.
    fs::path new_io() {
        auto io = root.path() / ("io-" + std::to_string(io_count++));
        fs::create_directories(io);
        return io;
    }
    vesk_test::env_list env(bool with_session) const {
        vesk_test::env_list vars = {
            {"HOME", home.string()}, {"USERPROFILE", home.string()}, {"ZOP_HOME", data.string()}};
        if (with_session) {
            vars.emplace_back("VESK_SESSION_ID", session);
        }
        return vars;
    }
    std::vector<std::string> deliver_args(const std::string& sender) const {
        return {"deliver", agent, sender};
    }
    std::string check_payload() const {
        return std::string(R"({"session_id":")") + session + "\"}";
    }
    vesk_test::run_result deliver(const fs::path& io, const std::string& sender,
                                  const std::string& body) {
        return vesk_test::run_vesk(io, deliver_args(sender), body, env(false));
    }
    vesk_test::run_result check(const fs::path& io) {
        return vesk_test::run_vesk(io, {"hook-check"}, check_payload(), env(true));
    }
    bool has_marker() const { return fs::exists(perch / ".has-messages"); }
};

// The milliseconds at the given fraction of sorted `times` (0.5 the median, 1.0 the longest).
long long percentile(std::vector<long long> times, double fraction) {
    if (times.empty()) {
        return 0;
    }
    std::sort(times.begin(), times.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(times.size() - 1));
    return times[at];
}

// Eight senders deliver 200 messages each (fewer in a sanitized build) while inbox files arrive,
// three loops of hook-checks drain the agent and two loops of hook-idle mark it idle, all at the
// same time. Every delivery succeeds, every message comes out exactly once and each sender's in
// the order sent. The checks stop before the last deliveries, so that at rest rows normally
// wait: a pending row is never without its marker. How long deliveries and checks took is shown,
// never judged.
TEST_F(stress, deliveries_racing_checks_print_every_message_once_in_order) {
    constexpr int senders = 8;
    constexpr int per_sender = 200 / work_divisor;
    constexpr int inbox_files = 200 / work_divisor;
    constexpr int checkers = 3;
    constexpr int idlers = 2;

    std::mutex mutex;
    std::vector<std::vector<printed_message>> outputs;
    std::vector<std::string> failures;
    std::vector<long long> deliver_ms;
    std::vector<long long> check_ms;
    std::atomic<int> delivered{0};
    std::atomic<int> checks{0};
    std::atomic<int> checks_that_waited{0};
    auto fail = [&](std::string what) {
        std::lock_guard lock(mutex);
        failures.push_back(std::move(what));
    };
    auto timed = [](auto&& run, std::vector<long long>& into, std::mutex& m) {
        const auto start = std::chrono::steady_clock::now();
        auto r = run();
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        std::lock_guard lock(m);
        into.push_back(ms);
        return r;
    };

    std::vector<std::thread> producers;
    for (int s = 0; s < senders; ++s) {
        producers.emplace_back([&, s, io = new_io()] {
            const auto sender = "sender-" + std::to_string(s);
            for (int n = 0; n < per_sender; ++n) {
                auto r = timed([&] { return deliver(io, sender, body_of(sender, n)); }, deliver_ms,
                               mutex);
                if (r.status != 0) {
                    fail("deliver " + body_of(sender, n) + " exited " + std::to_string(r.status) +
                         ": " + r.err);
                }
                ++delivered;
            }
        });
    }
    // Spreads the inbox files over the whole run by pacing them against the deliveries.
    producers.emplace_back([&] {
        for (int n = 0; n < inbox_files; ++n) {
            while (delivered.load() < n * senders * per_sender / inbox_files) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            drop_inbox_file(perch, "inbox-writer", n);
        }
    });
    std::vector<std::thread> consumers;
    for (int c = 0; c < checkers; ++c) {
        consumers.emplace_back([&, io = new_io()] {
            while (delivered.load() < senders * per_sender * 9 / 10) {
                auto r = timed([&] { return check(io); }, check_ms, mutex);
                ++checks;
                if (r.status != 0) {
                    fail("hook-check exited " + std::to_string(r.status) + ": " + r.err);
                }
                // A check that meets another's turn, or the spool held, leaves everything
                // waiting and says so; nothing else may go wrong.
                if (!r.err.empty()) {
                    ++checks_that_waited;
                    if (r.err.find("left waiting") == std::string::npos &&
                        r.err.find("nothing handed over") == std::string::npos &&
                        r.err.find("marked delivered when it lets go") == std::string::npos) {
                        fail("hook-check said: " + r.err);
                    }
                }
                std::lock_guard lock(mutex);
                outputs.push_back(vesk_test::printed_messages(r.out));
            }
        });
    }
    for (int i = 0; i < idlers; ++i) {
        consumers.emplace_back([&, io = new_io()] {
            while (delivered.load() < senders * per_sender * 9 / 10) {
                auto r = vesk_test::run_vesk(io, {"hook-idle"},
                                             std::string(R"({"session_id":")") + session +
                                                 R"(","hook_event_name":"Stop"})",
                                             env(true));
                if (r.status != 0 || !r.out.empty() || !r.err.empty()) {
                    fail("hook-idle exited " + std::to_string(r.status) + ": " + r.err + r.out);
                }
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    for (auto& t : consumers) {
        t.join();
    }

    // At rest: whatever is still pending must have raised the marker.
    const auto pending = vesk_test::count_rows(spool_file, 0);
    if (pending > 0) {
        EXPECT_TRUE(has_marker()) << pending << " rows pending without .has-messages";
    }
    for (int n = 0; n < 5; ++n) {
        auto last = check(new_io());
        EXPECT_EQ(last.status, 0);
        EXPECT_EQ(last.err, "");
        outputs.push_back(vesk_test::printed_messages(last.out));
        if (last.out.empty()) {
            break;
        }
    }

    EXPECT_TRUE(failures.empty()) << first_problems(failures);
    std::map<std::string, int> sent{{"inbox-writer", inbox_files}};
    for (int s = 0; s < senders; ++s) {
        sent["sender-" + std::to_string(s)] = per_sender;
    }
    auto problems = exactly_once_in_order(outputs, sent);
    EXPECT_TRUE(problems.empty()) << first_problems(problems);
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_EQ(vesk_test::count_rows(spool_file, 1), senders * per_sender);
    EXPECT_EQ(count_inbox(perch), 0u);
    EXPECT_FALSE(has_marker());
    std::printf("[ figures  ] %d messages delivered, %d inbox files, %d hook-checks racing them "
                "(%d of them left everything waiting), %zu rows pending at rest before the last "
                "check; deliver ms p50/p99/max %lld/%lld/%lld, hook-check ms p50/p99/max "
                "%lld/%lld/%lld\n",
                senders * per_sender, inbox_files, checks.load(), checks_that_waited.load(),
                static_cast<std::size_t>(pending), percentile(deliver_ms, 0.5),
                percentile(deliver_ms, 0.99), percentile(deliver_ms, 1.0),
                percentile(check_ms, 0.5), percentile(check_ms, 0.99), percentile(check_ms, 1.0));
}

// Several hook-checks started together over the same spool rows and inbox files, round after
// round: each message goes to exactly one of them.
TEST_F(stress, simultaneous_checks_hand_each_message_to_exactly_one_of_them) {
    constexpr int rounds = 15 / work_divisor;
    constexpr int per_round = 60;
    constexpr int together = 4;

    std::vector<std::vector<printed_message>> outputs;
    std::vector<fs::path> ios;
    for (int i = 0; i < together; ++i) {
        ios.push_back(new_io());
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> bodies;
        for (int n = round * per_round; n < (round + 1) * per_round; ++n) {
            bodies.push_back(body_of("spool", n));
            drop_inbox_file(perch, "inbox", n);
        }
        vesk_test::seed_rows(spool_file, "spool", bodies);
        vesk_test::write_text(perch / ".has-messages", "");

        std::vector<std::unique_ptr<vesk_test::vesk_process>> running;
        for (const auto& io : ios) {
            running.push_back(std::make_unique<vesk_test::vesk_process>(
                io, std::vector<std::string>{"hook-check"}, check_payload(), env(true)));
        }
        for (auto& process : running) {
            auto r = process->wait();
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            outputs.push_back(vesk_test::printed_messages(r.out));
        }
        EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
        EXPECT_EQ(count_inbox(perch), 0u);
        EXPECT_FALSE(has_marker());
    }
    auto problems = exactly_once_in_order(
        outputs, {{"spool", rounds * per_round}, {"inbox", rounds * per_round}});
    EXPECT_TRUE(problems.empty()) << first_problems(problems);
}

// The longest of a few timings of `run`, each after `prepare`: the window in which the crash
// test picks its kill times. Measured, never asserted.
template <typename Prepare, typename Run>
std::chrono::microseconds longest_of(int times, Prepare&& prepare, Run&& run) {
    std::chrono::microseconds longest{0};
    for (int i = 0; i < times; ++i) {
        prepare();
        const auto start = std::chrono::steady_clock::now();
        run();
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - start));
    }
    return longest;
}

// hook-check and deliver killed with SIGKILL at random points of many runs, with deliveries and
// inbox files arriving between the runs. Delivery is at-least-once: every message that was
// acknowledged (deliver exited 0) or that reached the spool or the inbox is printed at least
// once, and a message is printed again only if every earlier run that printed it was killed (it
// died between handing the message over and recording that). A run that finished is final. And
// at rest after each step, a pending row is never left without its marker.
TEST_F(stress, checks_and_deliveries_killed_at_random_points_lose_nothing) {
    constexpr int runs = 250 / work_divisor;
    std::mt19937 rng(20240611);
    const auto io = new_io();

    // Calibrate on the real tool: a check with a few messages waiting, and a deliver.
    int calibration = 0;
    const auto check_window = longest_of(
        5,
        [&] {
            for (int i = 0; i < 3; ++i) {
                deliver(io, "calibration", body_of("calibration", calibration++));
            }
        },
        [&] { check(io); });
    const auto deliver_window = longest_of(
        5, [] {}, [&] { deliver(io, "calibration", body_of("calibration", calibration++)); });
    check(io);
    ASSERT_EQ(vesk_test::count_rows(spool_file, 0), 0);

    struct printing {
        int run;
        bool killed;
    };
    std::map<std::string, std::vector<printing>> printed; // body -> the runs that printed it
    std::set<std::string> acknowledged;                   // deliver exited 0
    std::set<std::string> maybe_sent;                     // deliver killed
    std::vector<std::string> problems;
    int sent = 0;
    int kills_before_output = 0;
    int kills_after_output = 0;
    int checks_finished = 0;
    int delivers_killed = 0;
    auto pick = [&](std::chrono::microseconds window) {
        return std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, window.count() * 6 / 5)(rng));
    };

    for (int run = 0; run <= runs; ++run) {
        for (int d = std::uniform_int_distribution<int>(0, 3)(rng); d > 0; --d) {
            const auto body = body_of("sender", sent++);
            if (rng() % 4 == 0) {
                vesk_test::vesk_process p(io, deliver_args("sender"), body, env(false));
                std::this_thread::sleep_for(pick(deliver_window));
                p.kill(SIGKILL);
                auto r = p.wait();
                if (r.signal == SIGKILL) {
                    ++delivers_killed;
                    maybe_sent.insert(body);
                    continue;
                }
                if (r.status == 0) {
                    acknowledged.insert(body);
                } else {
                    problems.push_back("deliver " + body + " exited " + std::to_string(r.status) +
                                       ": " + r.err);
                }
            } else {
                auto r = deliver(io, "sender", body);
                if (r.status == 0) {
                    acknowledged.insert(body);
                } else {
                    problems.push_back("deliver " + body + " exited " + std::to_string(r.status) +
                                       ": " + r.err);
                }
            }
        }
        if (rng() % 3 == 0) {
            const int n = sent++;
            drop_inbox_file(perch, "sender", n);
            acknowledged.insert(body_of("sender", n));
        }

        // The last run is never killed: it drains whatever is left.
        vesk_test::vesk_process p(io, {"hook-check"}, check_payload(), env(true));
        if (run < runs) {
            std::this_thread::sleep_for(pick(check_window));
            p.kill(SIGKILL);
        }
        auto r = p.wait();
        const bool killed = r.signal == SIGKILL;
        const auto messages = vesk_test::printed_messages(r.out);
        if (!killed) {
            ++checks_finished;
            if (r.status != 0 || !r.err.empty()) {
                problems.push_back("hook-check exited " + std::to_string(r.status) + ": " + r.err);
            }
        } else {
            ++(messages.empty() ? kills_before_output : kills_after_output);
        }
        for (const auto& m : messages) {
            printed[m.body].push_back({run, killed});
        }
        // Wherever a check or a delivery died, a pending row always has its marker: an agent
        // that watches the marker is woken for every message still waiting.
        if (!has_marker()) {
            for (const auto& body : pending_bodies(spool_file)) {
                problems.push_back("after run " + std::to_string(run) + ", " + body +
                                   " pending without .has-messages" +
                                   (printed.contains(body) ? " (printed by a killed run)" : ""));
            }
        }
    }

    for (const auto& body : acknowledged) {
        if (!printed.contains(body)) {
            problems.push_back(body + " acknowledged but never printed");
        }
    }
    for (const auto& [body, runs_of] : printed) {
        if (!acknowledged.contains(body) && !maybe_sent.contains(body)) {
            problems.push_back(body + " printed but never sent");
        }
        for (std::size_t i = 0; i + 1 < runs_of.size(); ++i) {
            if (!runs_of[i].killed) {
                problems.push_back(body + " printed by run " + std::to_string(runs_of[i].run) +
                                   ", which finished, and again by run " +
                                   std::to_string(runs_of[i + 1].run));
            }
        }
    }
    // A killed deliver may or may not have queued its message; one that did is printed (the
    // spool's rows are all delivered at the end, and each was printed).
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_EQ(count_inbox(perch), 0u);
    EXPECT_FALSE(has_marker());
    EXPECT_TRUE(problems.empty()) << first_problems(problems);
    std::printf("[ figures  ] %d hook-checks: %d killed before printing, %d killed after, %d "
                "finished; %d of %d deliveries killed; kill windows %lld/%lld us\n",
                runs + 1, kills_before_output, kills_after_output, checks_finished, delivers_killed,
                sent, static_cast<long long>(check_window.count()),
                static_cast<long long>(deliver_window.count()));
}

// Another process holds the spool in an exclusive transaction for longer than a hook may wait,
// and longer than the five seconds a writer usually gives. A hook-check exits 0 and hands over
// nothing, not even the inbox, whose files come after the spool's rows; a deliver waits for the
// spool and succeeds once it is let go. The next check then hands everything over in order.
TEST_F(stress, spool_held_by_another_writer_holds_everything_back_in_order) {
    auto queued = deliver(new_io(), "early", "queued before the lock");
    ASSERT_EQ(queued.status, 0) << queued.err;
    drop_inbox_file(perch, "inbox", 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(spool_file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Both children start while the lock is held; it is let go only after the check ended and
    // six seconds passed, so the check meets it however slow the machine is, and the deliver
    // waits for it longer than a writer's usual five.
    vesk_test::vesk_process waiting(new_io(), deliver_args("late"), "accepted once let go",
                                    env(false));
    const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    auto c = check(new_io());
    std::this_thread::sleep_until(held_until);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto d = waiting.wait();

    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_NE(c.err.find("nothing handed over"), std::string::npos) << c.err;
    EXPECT_EQ(count_inbox(perch), 1u);
    EXPECT_TRUE(has_marker());
    EXPECT_EQ(d.status, 0) << d.err;

    auto after = check(new_io());
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(vesk_test::printed_messages(after.out),
              (std::vector<printed_message>{{"early", "queued before the lock"},
                                            {"late", "accepted once let go"},
                                            {"inbox", body_of("inbox", 0)}}));
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_FALSE(has_marker());
}

// Another process reads the spool in a long transaction while a check prints: the check cannot
// mark what it printed until the reader lets go, and records it beside the spool instead, so no
// later check prints it again, with no kill anywhere. A deliver meanwhile waits and succeeds; the
// first check after the reader is gone marks the rows and hands over the new message once.
TEST_F(stress, spool_read_by_another_process_repeats_nothing) {
    ASSERT_EQ(deliver(new_io(), "early", "printed while read").status, 0);
    drop_inbox_file(perch, "inbox", 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(spool_file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN; SELECT COUNT(*) FROM messages", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::vector<std::vector<printed_message>> outputs;
    auto first = check(new_io());
    EXPECT_EQ(first.status, 0);
    outputs.push_back(vesk_test::printed_messages(first.out));
    EXPECT_EQ(outputs.back(), (std::vector<printed_message>{{"early", "printed while read"},
                                                            {"inbox", body_of("inbox", 0)}}));
    EXPECT_NE(first.err.find("marked delivered when it lets go"), std::string::npos) << first.err;
    vesk_test::vesk_process waiting(new_io(), deliver_args("late"), "accepted meanwhile",
                                    env(false));
    for (int n = 0; n < 2; ++n) {
        auto again = check(new_io());
        EXPECT_EQ(again.status, 0);
        outputs.push_back(vesk_test::printed_messages(again.out));
        EXPECT_TRUE(outputs.back().empty()) << "printed again while the reader held the spool";
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto d = waiting.wait();
    EXPECT_EQ(d.status, 0) << d.err;

    auto after = check(new_io());
    EXPECT_EQ(after.err, "");
    outputs.push_back(vesk_test::printed_messages(after.out));
    EXPECT_EQ(outputs.back(), (std::vector<printed_message>{{"late", "accepted meanwhile"}}));
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_FALSE(fs::exists(perch / ".vesk-handed-over"));
    EXPECT_FALSE(has_marker());
    EXPECT_EQ(check(new_io()).out, "");
}

// A host that stops reading a hook's output leaves that hook blocked mid-write, holding its turn
// at the agent but not the spool. Another hook-check meanwhile gives up with a reason and takes
// nothing; a deliver goes through. Once the host goes away the blocked hook keeps everything
// waiting, and the next check hands it all over once, the new message included.
TEST_F(stress, check_blocked_on_a_host_that_stopped_reading_keeps_nothing_else_waiting) {
    const std::string big(256 * 1024, 'b'); // far more than a pipe holds
    ASSERT_EQ(deliver(new_io(), "big", big).status, 0);
    drop_inbox_file(perch, "inbox", 0);

    vesk_test::vesk_process stuck(new_io(), {"hook-check"}, check_payload(), env(true),
                                  vesk_test::output_sink::held_pipe);
    // Once the pipe is full the check is blocked mid-write, holding the agent until its host
    // goes away; these two meet it however slow the machine is.
    for (int polls = 0; stuck.unread_output() < 64 * 1024; ++polls) {
        ASSERT_LT(polls, 60000) << "hook-check never filled the pipe";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    vesk_test::vesk_process second(new_io(), {"hook-check"}, check_payload(), env(true));
    vesk_test::vesk_process accepted(new_io(), deliver_args("late"), "accepted while blocked",
                                     env(false));
    auto c = second.wait();
    auto d = accepted.wait();
    stuck.close_output();
    auto s = stuck.wait();

    EXPECT_EQ(c.status, 0);
    EXPECT_TRUE(c.err.starts_with("vesk: ")) << c.err;
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.err.find("cannot write hook output"), std::string::npos) << s.err;
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 2);
    EXPECT_EQ(count_inbox(perch), 1u);
    EXPECT_TRUE(has_marker());

    auto after = check(new_io());
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(vesk_test::printed_messages(after.out),
              (std::vector<printed_message>{{"big", big},
                                            {"late", "accepted while blocked"},
                                            {"inbox", body_of("inbox", 0)}}));
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_EQ(count_inbox(perch), 0u);
    EXPECT_FALSE(has_marker());
}

// An inbox writer takes no lock: it renames its file in, then raises .has-messages. A check
// that listed the inbox before the file arrived clears the marker once it has handed the rest
// over, and must raise it again for the file it never saw. The check is held mid-write (its
// host stops reading) while the file arrives; with a spool and without one.
TEST_F(stress, inbox_file_that_arrives_during_a_check_keeps_its_marker) {
    const std::string big(256 * 1024, 'b'); // far more than a pipe holds
    for (const bool with_spool : {true, false}) {
        SCOPED_TRACE(with_spool ? "a spool row handed over" : "an inbox file handed over");
        if (with_spool) {
            ASSERT_EQ(deliver(new_io(), "big", big).status, 0);
        } else {
            fs::remove(spool_file);
            vesk_test::write_text(perch / "inbox" / "1600000000000000000-big.msg",
                                  "__REPLY_TO__:big\n" + big);
            vesk_test::write_text(perch / ".has-messages", "");
        }
        vesk_test::vesk_process held(new_io(), {"hook-check"}, check_payload(), env(true),
                                     vesk_test::output_sink::held_pipe);
        for (int polls = 0; held.unread_output() < 64 * 1024; ++polls) {
            ASSERT_LT(polls, 60000) << "hook-check never filled the pipe";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        drop_inbox_file(perch, "late", 1);
        vesk_test::write_text(perch / ".has-messages", "");
        const std::string printed = held.read_output_to_end();
        const auto h = held.wait();
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.err, "");
        EXPECT_EQ(vesk_test::printed_messages(printed),
                  (std::vector<printed_message>{{"big", big}}));
        EXPECT_EQ(count_inbox(perch), 1u);
        EXPECT_TRUE(has_marker()) << "an inbox message waits without .has-messages";

        auto next = check(new_io());
        EXPECT_EQ(vesk_test::printed_messages(next.out),
                  (std::vector<printed_message>{{"late", body_of("late", 1)}}));
        EXPECT_FALSE(has_marker());
    }
}

// Forty agents looked up for the first time at once, each by its own hook-check: every lookup
// merges its entry into the cache under a lock instead of overwriting the others'.
TEST_F(stress, simultaneous_first_lookups_keep_every_cache_entry) {
    constexpr int agents = 40;
    for (int i = 0; i < agents; ++i) {
        vesk_test::make_perch(data, "agent-" + std::to_string(i), "s-" + std::to_string(i));
    }
    std::vector<std::unique_ptr<vesk_test::vesk_process>> running;
    for (int i = 0; i < agents; ++i) {
        running.push_back(std::make_unique<vesk_test::vesk_process>(
            new_io(), std::vector<std::string>{"hook-check"},
            R"({"session_id":"s-)" + std::to_string(i) + "\"}", env(false)));
    }
    for (auto& process : running) {
        auto r = process->wait();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    const auto cache =
        nlohmann::json::parse(vesk_test::read_text(data / "veskery" / ".session-cache"));
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(agents)) << cache.dump();
    for (int i = 0; i < agents; ++i) {
        // The agent, and after a '/' the stamp of its info.json once that has settled.
        const std::string entry = cache.value("s-" + std::to_string(i), "");
        EXPECT_EQ(entry.substr(0, entry.find('/')), "agent-" + std::to_string(i));
    }
}

} // namespace
