// The case that explores: seeded random histories, each step checked against the model of what
// every agent must see; a failure shrunk to the shortest history that still fails and reported
// as shell commands.
#include "contract/cases.hpp"
#include "contract/history/generate.hpp"
#include "contract/history/render.hpp"
#include "contract/history/replay.hpp"
#include "contract/history/shrink.hpp"
#include "contract/history/tally.hpp"
#include "support/check.hpp"
#include "support/journal.hpp"
#include "support/run_settings.hpp"
#include "support/tool_path.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace hook_chain::contract {
namespace {

// Replays a shrink may spend; each is one short history.
constexpr std::size_t shrink_budget = 400;

// Shrinking replays the history many times; against a slow tool it stops at a bound of its own
// or halfway to the case's deadline, whichever comes first, and reports the shortest so far.
std::chrono::steady_clock::time_point shrink_stop() {
    const auto now = std::chrono::steady_clock::now();
    auto stop = now + std::chrono::seconds(20);
    if (const case_journal* journal = current_journal();
        journal != nullptr && journal->deadline != std::chrono::steady_clock::time_point::max()) {
        stop = std::min(stop, now + (journal->deadline - now) / 2);
    }
    return stop;
}

// The report of a failed case shows the last replay only, the shortest history: its runs and
// what it laid out. Each replay makes its sandbox anew, and a shrink replays hundreds of times.
void forget_earlier_replays() {
    if (case_journal* journal = current_journal()) {
        journal->runs.clear();
        journal->fixture.clear();
    }
}

std::size_t rendered_step(const history::replay_result& result) {
    std::size_t number = 0;
    for (std::size_t i = 0; i <= result.failure->step && i < result.acted.size(); ++i) {
        number += result.acted[i] ? std::size_t{1} : std::size_t{0};
    }
    return number;
}

// What the run explored, as the report's header for it: how much, from which seed, and what
// ended it.
std::string explored_text(const history::tally& explored, std::uint64_t seed, bool timed,
                          bool budget_spent, unsigned count) {
    std::string text = history::describe(explored) + "; --seed " + std::to_string(seed);
    if (!timed) {
        return text + ", --histories " + std::to_string(count) + " (no time budget)";
    }
    char budget[32];
    std::snprintf(budget, sizeof budget, "%.1f s",
                  std::chrono::duration<double>(history::default_budget).count());
    return text + ", budget " + budget +
           (budget_spent ? " (spent before history " + std::to_string(explored.histories + 1) +
                               " of at most " + std::to_string(count) + ")"
                         : std::string());
}

// The messages the tool left elsewhere than the model has them, one per line, each with its
// state; nothing when there are none.
std::string messages_text(const std::vector<std::string>& messages) {
    std::string text;
    for (const auto& line : messages) {
        text += "\n      " + line;
    }
    return text.empty() ? text : "\n  messages not where they belong:" + text;
}

} // namespace

void histories_match_the_model() {
    const run_config& settings = run_settings();
    const unsigned count =
        settings.histories != 0 ? settings.histories : history::default_histories;
    const std::size_t length =
        settings.history_length != 0 ? settings.history_length : history::default_length;
    const bool timed = settings.histories == 0;
    const auto budget_end = std::chrono::steady_clock::now() + history::default_budget;
    history::tally explored;
    bool budget_spent = false;
    for (unsigned index = 0; index < count; ++index) {
        if (timed && index > 0 && std::chrono::steady_clock::now() >= budget_end) {
            budget_spent = true;
            break;
        }
        const history::history h =
            history::generate(history::history_seed(settings.seed, index), length);
        forget_earlier_replays();
        const history::replay_result first = history::replay(h);
        explored += history::tally_of(h, first.acted);
        if (!first.failure) {
            continue;
        }
        // Nothing after the diverging step matters.
        history::history prefix = h;
        prefix.ops.resize(first.failure->step + 1);
        const history::history shortest = history::shrink(
            prefix,
            [](const history::history& c) {
                // Only the last replay is reported: a shrink's hundreds keep nothing in memory.
                forget_earlier_replays();
                return history::replay(c).failure.has_value();
            },
            shrink_budget, shrink_stop());
        forget_earlier_replays();
        history::replay_result result = history::replay(shortest);
        const history::history& shown = result.failure ? shortest : h;
        if (!result.failure) {
            // The tool is not deterministic: report the history as it first failed.
            forget_earlier_replays();
            result = history::replay(h);
            if (!result.failure) {
                result = first;
            }
        }
        std::string commands = history::render(shown, result, tool_path().string());
        if (case_journal* journal = current_journal()) {
            journal->history_commands = commands;
        }
        fail("history " + std::to_string(index + 1) + " of " + std::to_string(count) +
             " from --seed " + std::to_string(settings.seed) + " diverged at step " +
             std::to_string(rendered_step(result)) + " (shrunk from " +
             std::to_string(history::acted_count(first)) + " steps to " +
             std::to_string(history::acted_count(result)) + ")\n  explored up to it: " +
             explored_text(explored, settings.seed, timed, false, count) +
             "\n  expected: " + result.failure->expected + "\n  got: " + result.failure->got +
             messages_text(result.failure->messages) +
             "\n  the history, as commands bash runs as they are:\n" + commands);
    }
    if (case_journal* journal = current_journal()) {
        journal->case_notes.push_back(
            "explored " + explored_text(explored, settings.seed, timed, budget_spent, count));
    }
}

} // namespace hook_chain::contract
