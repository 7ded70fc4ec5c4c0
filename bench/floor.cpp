// The floor a suite is measured against: its own cases, run without the suite's runner. This
// file takes the runner's place at link time: a suite's main (tests/hook_chain.cpp for
// bench_floor, tests/contract/main.cpp for bench_contract_floor) hands its registry to the
// run_suite defined here, which runs every case on as many threads as the suite uses by default,
// each tool run through a bare launcher (bare_launch.hpp) set in the run context. The cases lay
// out the same sandboxes, make the same tool runs with the same arguments, environment and input
// and check what they check, as in the suite; what the floor leaves out is what the suite adds
// around them: process groups, containment of what a run leaves, timeouts, output limits, the
// journal and transcripts, the report.
//
//   bench_floor [--seed S] [--threads N] [--list] [CASE...]
//
// With --seed S the cases start in the order `SUITE --seed S` starts them, and the contract's
// histories are that seed's; --list prints that order, one case a line; CASE... runs only the
// cases of those whole names, to time one against the suite's --exact CASE. Exits 0 when every
// case passed, 1 when one failed (its message on stderr), 2 on a usage error.
#include "bare_launch.hpp"
#include "support/run_context.hpp"
#include "support/runner.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hook_chain {

int run_suite(std::span<const test_case> cases, int argc, char** argv, const char*,
              std::string_view) {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool list = false;
    std::optional<std::uint64_t> seed;
    std::vector<std::string> only; // whole case names; none: every case
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (argv[i][0] != '-') {
            only.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seed S] [--threads N] [--list] [CASE...]\n",
                         argv[0]);
            return 2;
        }
    }
    std::vector<const test_case*> table;
    for (const auto& c : cases) {
        table.push_back(&c);
    }
    // A seeded run shuffles its cases with the seed; the same shuffle of as many cases gives
    // the suite's order.
    if (seed) {
        std::shuffle(table.begin(), table.end(), std::mt19937_64(*seed));
    }
    std::erase_if(table, [&](const test_case* c) {
        return c->flags.ignored ||
               (!only.empty() && std::find(only.begin(), only.end(), c->name) == only.end());
    });
    if (list) {
        for (const auto* c : table) {
            std::printf("%.*s\n", static_cast<int>(c->name.size()), c->name.data());
        }
        return 0;
    }

    run_context context;
    context.settings.tool_timeout = {};
    context.settings.case_timeout = {};
    context.settings.output_limit = no_output_limit;
    context.settings.seed = seed.value_or(0);
    context.launch = bench::bare_launch;
    set_run_context(std::move(context));
    // A tool may exit before reading its input: that is its business, not a reason to stop.
    std::signal(SIGPIPE, SIG_IGN);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < table.size();) {
            try {
                table[i]->run();
            } catch (const std::exception& error) {
                std::fprintf(stderr, "%s: %.*s: %s\n", argv[0],
                             static_cast<int>(table[i]->name.size()), table[i]->name.data(),
                             error.what());
                failed = true;
            }
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < std::min<std::size_t>(threads, table.size()); ++i) {
        workers.emplace_back(worker);
    }
    worker();
    for (auto& w : workers) {
        w.join();
    }
    return failed ? 1 : 0;
}

} // namespace hook_chain
