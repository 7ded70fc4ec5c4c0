// The history explorer seen from outside: a seed gives one history, and a planted fault shrinks
// to the few operations that show it. The tool is the variant dispatcher; each test picks the
// variant through HOOK_CHAIN_VARIANT, which the tool inherits.
#include "contract/history/generate.hpp"
#include "contract/history/render.hpp"
#include "contract/history/replay.hpp"
#include "contract/history/shrink.hpp"
#include "contract/history/steps.hpp"
#include "support/files.hpp"
#include "support/host_output.hpp"
#include "support/process.hpp"
#include "support/run_settings.hpp"
#include "support/sandbox.hpp"
#include "support/tool_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

class variant_env {
public:
    explicit variant_env(const char* variant) { ::setenv("HOOK_CHAIN_VARIANT", variant, 1); }
    ~variant_env() { ::unsetenv("HOOK_CHAIN_VARIANT"); }
    variant_env(const variant_env&) = delete;
    variant_env& operator=(const variant_env&) = delete;
};

bool fails(const history::history& h) {
    return history::replay(h).failure.has_value();
}

} // namespace

TEST(history, a_seed_gives_the_same_history_and_commands) {
    for (const std::uint64_t seed : {0ULL, 1ULL, 977ULL, ~0ULL}) {
        const history::history a = history::generate(seed, 40);
        const history::history b = history::generate(seed, 40);
        EXPECT_EQ(a, b) << "seed " << seed;
        history::replay_result all;
        all.acted.assign(a.ops.size(), true);
        EXPECT_EQ(history::render(a, all, "/bin/vesk"), history::render(b, all, "/bin/vesk"));
    }
    EXPECT_NE(history::generate(1, 40), history::generate(2, 40));
    // A longer history from the same seed starts with the shorter one, so --history-length
    // explores further along the same path.
    const history::history shorter = history::generate(5, 10);
    history::history longer = history::generate(5, 30);
    longer.ops.resize(10);
    EXPECT_EQ(shorter, longer);
}

TEST(history, replaying_a_seed_against_a_correct_tool_diverges_nowhere) {
    const variant_env env("history-base");
    const history::history h = history::generate(11, 30);
    const history::replay_result result = history::replay(h);
    EXPECT_FALSE(result.failure.has_value())
        << "step " << result.failure->step << "\nexpected: " << result.failure->expected
        << "\ngot: " << result.failure->got;
}

// The rendered history is what a tool author pastes into bash: every step runs as it stands,
// hostile senders and bodies included, and each delivery reaches its agent's spool byte for byte.
TEST(history, the_rendered_commands_replay_the_history_in_bash) {
    const variant_env env("history-base");
    const history::history h = history::generate(23, 30);
    const history::replay_result replayed = history::replay(h);
    ASSERT_FALSE(replayed.failure.has_value()) << replayed.failure->expected;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sent;
    for (std::size_t i = 0; i < h.ops.size(); ++i) {
        const history::operation& op = h.ops[i];
        if (replayed.acted[i] && op.kind == history::op_kind::deliver) {
            sent[history::agent_name(op.agent)].emplace_back(op.sender,
                                                             history::stored_body(op.body));
        }
    }
    ASSERT_FALSE(sent.empty()) << "seed 23 delivers nothing";
    // Registrations the host's hooks run ahead of are steps of their own, or none at all.
    const auto acted_kind = [&](history::op_kind kind) {
        for (std::size_t i = 0; i < h.ops.size(); ++i) {
            if (replayed.acted[i] && h.ops[i].kind == kind) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(acted_kind(history::op_kind::write_info)) << "seed 23 registers no agent late";
    ASSERT_TRUE(acted_kind(history::op_kind::new_session) ||
                acted_kind(history::op_kind::make_perch));

    // The steps without their numbers, then where the home went.
    std::string script = "set -e\n";
    const std::string rendered = history::render(h, replayed, tool_path().string());
    for (std::size_t from = 0; from < rendered.size();) {
        const std::size_t end = rendered.find('\n', from);
        script += rendered.substr(from + 6, end - from - 6) + "\n";
        from = end + 1;
    }
    script += "printf '%s' \"$H\" >\"$HOME_PATH_FILE\"\n";
    const SandboxHome scratch = setup_home();
    const fs::path home_path_file = scratch.path() / "home-path";
    const completion ran = run_process(
        child_command{"/bin/bash", {"-c", script}, {{"HOME_PATH_FILE", home_path_file.string()}}},
        "");
    const fs::path home = read_text_file(home_path_file);
    EXPECT_EQ(ran.exit_code, 0) << ran.err << "\n" << rendered;
    for (const auto& [agent, messages] : sent) {
        sqlite3* db = nullptr;
        const fs::path spool = home / ".zop" / "veskery" / agent / "spool.db";
        ASSERT_EQ(sqlite3_open_v2(spool.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK)
            << spool;
        sqlite3_stmt* rows = nullptr;
        sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages ORDER BY id", -1, &rows,
                           nullptr);
        std::vector<std::pair<std::string, std::string>> stored;
        while (rows != nullptr && sqlite3_step(rows) == SQLITE_ROW) {
            const auto text = [&](int column) {
                return std::string(static_cast<const char*>(sqlite3_column_blob(rows, column)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(rows, column)));
            };
            stored.emplace_back(text(0), text(1));
        }
        sqlite3_finalize(rows);
        sqlite3_close(db);
        EXPECT_EQ(stored, messages) << agent << "\n" << rendered;
    }
    fs::remove_all(home);
}

// A planted fault lives in one command; whatever else a failing history did, the shortest one
// keeps only what shows it: for a check that clears its neighbours' markers, an agent, a message
// waiting for it and another agent's check; for hooks that remember a session no info.json
// carried, a check before the registration and one right after it.
TEST(history, shrinking_leaves_the_few_steps_that_show_a_planted_fault) {
    const struct {
        const char* variant;
        std::size_t most_steps;
        std::string_view expected;          // in what the divergence expected
        std::vector<history::op_kind> kept; // in this order among the shrunk steps
        std::string_view named; // how the failure names the message; empty: it names none
    } rows[] = {
        {"check-clears-neighbour-markers", 4, ".has-messages", {}, "no marker: "},
        {"check-remembers-missed-sessions",
         5,
         "hands over",
         {history::op_kind::check, history::op_kind::write_info, history::op_kind::check},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.variant);
        const variant_env env(row.variant);
        bool shown = false;
        for (std::uint64_t seed = 1; seed <= 40 && !shown; ++seed) {
            const history::history h = history::generate(seed, 24);
            const history::replay_result first = history::replay(h);
            if (!first.failure || history::acted_count(first) < 8) {
                continue; // a history that fails at once has nothing to shrink
            }
            shown = true;
            const history::history shortest = history::shrink(h, fails, 300);
            const history::replay_result result = history::replay(shortest);
            ASSERT_TRUE(result.failure.has_value()) << "the shrunk history must still fail";
            const std::string shown_text = history::render(shortest, result, "vesk") +
                                           result.failure->expected + "\n" + result.failure->got;
            EXPECT_LE(history::acted_count(result), row.most_steps) << shown_text;
            EXPECT_LT(history::acted_count(result), history::acted_count(first));
            EXPECT_NE(result.failure->expected.find(row.expected), std::string::npos) << shown_text;
            std::size_t next = 0;
            for (std::size_t i = 0; i < shortest.ops.size() && next < row.kept.size(); ++i) {
                if (result.acted[i] && shortest.ops[i].kind == row.kept[next]) {
                    ++next;
                }
            }
            EXPECT_EQ(next, row.kept.size()) << shown_text;
            // A message still pending under its marker is where it belongs: nothing is named.
            const auto& named = result.failure->messages;
            EXPECT_EQ(named.size(), row.named.empty() ? 0U : 1U) << shown_text;
            if (!named.empty() && !row.named.empty()) {
                EXPECT_TRUE(named[0].starts_with(row.named)) << named[0];
            }
        }
        EXPECT_TRUE(shown)
            << "no history of 40 seeds found the planted fault after 8 steps or more";
    }
}

TEST(history, the_host_reads_what_xml_cannot_carry_as_its_control_pictures) {
    const struct {
        std::string sent, read;
    } rows[] = {
        {std::string("a\0b", 3), "a\xe2\x90\x80"
                                 "b"},
        {"\x1b[0m", "\xe2\x90\x9b[0m"},
        {"\t\n\r kept", "\t\n\r kept"},
        {"\x7f\xc2\x85 kept", "\x7f\xc2\x85 kept"},
        {"\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xef\xbf\xbd\xf0\x9f\x98\x80", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(as_host_reads(row.sent), row.read);
    }
}
