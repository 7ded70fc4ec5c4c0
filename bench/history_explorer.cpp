// The history explorer's cost per tool run: the same seeded histories replayed by the explorer
// (the suite's process layer, the model and its judge after every step, the markers looked at)
// or, with --floor, performed with nothing judged and every tool run handed to the bare launcher
// (bare_launch.hpp): the same files and commands in the same kind of sandbox. The two
// invocations differ only in what surrounds each run.
//
//   bench_history_explorer [--floor] [--seed S] [--histories N] [--length L]
//
// With --floor, prints the number of tool runs on standard error. Exits 1 when a history diverged
// (the explorer) or a run could not be started (the floor).
#include "bare_launch.hpp"
#include "contract/history/generate.hpp"
#include "contract/history/replay.hpp"
#include "support/run_context.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    bool floor = false;
    std::uint64_t seed = 1;
    unsigned histories = 12;
    std::size_t length = 24;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const bool has_value = i + 1 < argc;
        if (word == "--floor") {
            floor = true;
        } else if (word == "--seed" && has_value) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (word == "--histories" && has_value) {
            histories = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (word == "--length" && has_value) {
            length = std::strtoul(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "usage: %s [--floor] [--seed S] [--histories N] [--length L]\n",
                         argv[0]);
            return 2;
        }
    }
    if (floor) {
        hook_chain::run_context context;
        context.launch = bench::bare_launch;
        hook_chain::set_run_context(std::move(context));
        std::signal(SIGPIPE, SIG_IGN);
    }
    try {
        std::size_t runs = 0;
        for (unsigned i = 0; i < histories; ++i) {
            const auto h = hook_chain::history::generate(seed + i, length);
            if (floor) {
                runs += hook_chain::history::perform(h);
            } else {
                const auto result = hook_chain::history::replay(h);
                if (result.failure) {
                    std::fprintf(stderr, "history %u diverged at step %zu: %s\n", i,
                                 result.failure->step, result.failure->got.c_str());
                    return 1;
                }
            }
        }
        if (floor) {
            std::fprintf(stderr, "%zu tool runs\n", runs);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
