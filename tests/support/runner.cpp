#include "runner.hpp"

#include "check.hpp"
#include "journal.hpp"
#include "process.hpp"
#include "text.hpp"
#include "tool.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hook_chain {
namespace {

using clock = std::chrono::steady_clock;

struct Options {
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    bool list = false;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double timeout_seconds = 30;
    std::uint64_t output_limit = RunSettings{}.output_limit;
    std::string junit;
    bool keep = false;
    unsigned repeat = 1;
    bool shuffle = false;
    std::optional<std::uint64_t> seed;
};

enum class Status { passed, failed, ignored, interrupted };

struct Outcome {
    const TestCase* test = nullptr;
    unsigned iteration = 0;
    Status status = Status::interrupted;
    std::string message;
    std::string where;
    CaseJournal journal;
    clock::duration elapsed{};
};

bool selected(std::string_view name, const Options& options) {
    auto matches = [&](const std::string& pattern) {
        return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
    };
    if (std::any_of(options.skip.begin(), options.skip.end(), matches))
        return false;
    return options.filters.empty() ||
           std::any_of(options.filters.begin(), options.filters.end(), matches);
}

std::string duration_text(clock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    char buffer[32];
    if (us < 1000000)
        std::snprintf(buffer, sizeof buffer, "%.1f ms", static_cast<double>(us) / 1e3);
    else
        std::snprintf(buffer, sizeof buffer, "%.2f s", static_cast<double>(us) / 1e6);
    return buffer;
}

// The report shows this much of a failure message, and the outcome keeps no more.
constexpr std::size_t message_limit = 8192;

// Where a check failed, relative to the source tree when the compiler gave an absolute path.
std::string place(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto tests = file.rfind("/tests/"); tests != std::string_view::npos)
        file.remove_prefix(tests + 1);
    return std::string(file) + ":" + std::to_string(where.line());
}

void run_case(Outcome& outcome) {
    JournalScope scope(outcome.journal);
    const auto started = clock::now();
    const bool should_fail = outcome.test->flags.should_fail;
    try {
        outcome.test->run();
        outcome.status = should_fail ? Status::failed : Status::passed;
        if (should_fail)
            outcome.message = "case passed but was expected to fail";
    } catch (const check_failure& failure) {
        outcome.status = should_fail ? Status::passed : Status::failed;
        // Only what the report shows is kept: a message may carry a tool's whole output, and
        // a long run keeps every failed outcome.
        outcome.message = clip(failure.message(), message_limit);
        outcome.where = place(failure.where());
    } catch (const run_interrupted&) {
        outcome.status = Status::interrupted;
    } catch (const std::exception& error) {
        outcome.status = should_fail ? Status::passed : Status::failed;
        outcome.message = clip(error.what(), message_limit);
    } catch (...) {
        outcome.status = Status::failed;
        outcome.message = "case threw something that is not an exception";
    }
    outcome.elapsed = clock::now() - started;
}

std::string display_name(const Outcome& outcome, unsigned repeat) {
    std::string name(outcome.test->name);
    if (repeat > 1)
        name += " #" + std::to_string(outcome.iteration + 1);
    return name;
}

// Prints each case's line as it finishes; colour only on a terminal that wants it.
class Progress {
public:
    explicit Progress(unsigned repeat)
        : repeat_(repeat), colour_(::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR")) {}

    void finished(const Outcome& outcome) {
        const char* word = "ok    ";
        const char* colour = "\033[32m";
        if (outcome.status == Status::failed)
            word = "FAILED", colour = "\033[31m";
        else if (outcome.status == Status::ignored)
            word = "ignore", colour = "\033[33m";
        else if (outcome.status == Status::interrupted)
            word = "INTR  ", colour = "\033[33m";
        std::lock_guard lock(mutex_);
        std::printf("%s%s%s %s (%s)\n", colour_ ? colour : "", word, colour_ ? "\033[0m" : "",
                    display_name(outcome, repeat_).c_str(), duration_text(outcome.elapsed).c_str());
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
    unsigned repeat_;
    bool colour_;
};

// `open` says that the whole text, of which `text` may be a cut, ended without a line break.
void print_block(std::ostream& out, std::string_view label, std::string_view text, bool open) {
    if (text.empty()) {
        out << "    " << label << ": (empty)\n";
        return;
    }
    out << "    " << label << ":\n";
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        out << "      | " << text.substr(start, end - start) << "\n";
        start = end + 1;
    }
    if (open)
        out << "      (no line break at the end)\n";
}

std::string failure_details(const Outcome& outcome) {
    std::ostringstream out;
    out << outcome.message << "\n";
    if (!outcome.where.empty())
        out << "  at " << outcome.where << "\n";
    for (const auto& kept : outcome.journal.kept_sandboxes)
        out << "  sandbox kept at " << kept.string() << "\n";
    const auto& runs = outcome.journal.runs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        out << "  tool run " << i + 1 << " of " << runs.size() << " (" << duration_text(run.elapsed)
            << "):\n";
        out << "    $ " << run.command_line << "\n";
        print_block(out, "stdin", run.input, run.input_open);
        out << "    result: " << run.outcome << "\n";
        print_block(out, "stdout", run.out, run.out_open);
        print_block(out, "stderr", run.err, run.err_open);
    }
    return out.str();
}

void write_junit(const std::string& file, const std::vector<Outcome>& outcomes, unsigned repeat,
                 clock::duration total) {
    std::size_t failures = 0, skipped = 0;
    for (const auto& o : outcomes) {
        failures += o.status == Status::failed;
        skipped += o.status == Status::ignored || o.status == Status::interrupted;
    }
    auto seconds = [](clock::duration d) {
        return std::to_string(std::chrono::duration<double>(d).count());
    };
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml << "<testsuites name=\"hook_chain\" tests=\"" << outcomes.size() << "\" failures=\""
        << failures << "\" time=\"" << seconds(total) << "\">\n";
    xml << "  <testsuite name=\"hook_chain\" tests=\"" << outcomes.size() << "\" failures=\""
        << failures << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << seconds(total)
        << "\">\n";
    for (const auto& o : outcomes) {
        xml << "    <testcase classname=\"hook_chain\" name=\""
            << xml_escape(display_name(o, repeat)) << "\" time=\"" << seconds(o.elapsed) << "\"";
        if (o.status == Status::passed) {
            xml << "/>\n";
            continue;
        }
        xml << ">\n";
        if (o.status == Status::failed)
            xml << "      <failure message=\"" << xml_escape(o.message) << "\">"
                << xml_escape(failure_details(o)) << "</failure>\n";
        else
            xml << "      <skipped message=\""
                << (o.status == Status::ignored ? "ignored" : "interrupted") << "\"/>\n";
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";

    // Written aside and renamed, so a reader never sees half a report.
    const std::string partial = file + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << xml.str();
    out.close();
    if (!out || std::rename(partial.c_str(), file.c_str()) != 0) {
        std::remove(partial.c_str());
        throw std::runtime_error("cannot write the JUnit report " + file);
    }
}

// Waits for SIGINT or SIGTERM on a thread of its own; the signals are blocked everywhere else,
// so no handler ever runs in the middle of a case. They stay blocked after the watch ends: an
// interrupt that arrives while the report is printed must not cut it short.
class InterruptWatch {
public:
    InterruptWatch() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this] { watch(); });
    }
    ~InterruptWatch() {
        finishing_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const noexcept { return interrupted_; }

private:
    void watch() {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || finishing_)
                return;
            if (signal == SIGUSR1)
                continue;
            if (interrupted_)
                std::_Exit(exit_interrupted); // a second interrupt means now
            interrupted_ = true;
            interrupt_children();
            std::fputs("interrupted: stopping the running tools and cleaning up\n", stderr);
        }
    }

    sigset_t signals_;
    std::atomic<bool> finishing_{false}, interrupted_{false};
    std::thread thread_;
};

// Turns "1048576", "64K", "64M" or "1G" (units of 1024; "KiB" and "MB" spellings too) into a
// plain positive number of bytes for CLI11 to store; refuses anything else, saying what it takes.
std::string byte_count(const std::string& text) {
    std::uint64_t value = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    std::string unit(std::string_view(end, static_cast<std::size_t>(last - end)));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit.ends_with("ib"))
        unit.erase(unit.size() - 2);
    else if (unit.size() == 2 && unit.back() == 'b')
        unit.pop_back();
    int shift = -1;
    if (unit.empty() || unit == "b")
        shift = 0;
    else if (unit == "k")
        shift = 10;
    else if (unit == "m")
        shift = 20;
    else if (unit == "g")
        shift = 30;
    if (error != std::errc{} || end == text.data() || shift < 0 || value == 0 ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift))
        throw CLI::ValidationError("\"" + text +
                                   "\" is no positive number of bytes (such as 1048576, 512K, "
                                   "64M or 1G)");
    return std::to_string(value << shift);
}

std::optional<int> parse(int argc, char** argv, Options& options) {
    CLI::App app{"hook_chain: end-to-end conformance suite for the vesk tool.\n"
                 "Runs every case whose name contains a FILTER (all with none) against\n  " +
                     tool_path().string(),
                 "hook_chain"};
    app.footer("Exit status: 0 when every selected case passed (also when none was selected), 1 "
               "when a case failed, 2 on a usage error, 130 when interrupted.");
    app.set_version_flag("--version", std::string("hook_chain ") + HOOK_CHAIN_VERSION);
    app.add_option("FILTER", options.filters, "Run only cases whose name contains FILTER");
    app.add_flag("--exact", options.exact, "Filters and --skip match whole case names");
    // One pattern per --skip, so that `--skip idle check` still filters on "check".
    app.add_option("--skip", options.skip, "Skip cases whose name contains PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false);
    app.add_flag("--list", options.list, "List the selected cases and exit");
    app.add_option("--test-threads", options.threads, "Cases run at once (default: cores)")
        ->check(CLI::PositiveNumber);
    app.add_option("--timeout", options.timeout_seconds,
                   "Time limit of each tool run in seconds, 0 for none (default 30)")
        ->check(CLI::Range(0.0, 1e6));
    app.add_option("--output-limit", options.output_limit,
                   "Bytes each output stream of a tool run may carry before the tool is killed; "
                   "suffixes K, M, G count in 1024s (default 64M)")
        ->type_name("BYTES")
        ->transform(byte_count);
    app.add_option("--junit", options.junit, "Also write a JUnit XML report to FILE")
        ->type_name("FILE");
    app.add_flag("--keep", options.keep, "Keep the sandbox of each failed case and print its path");
    app.add_option("--repeat", options.repeat, "Run each selected case N times")
        ->check(CLI::PositiveNumber);
    app.add_flag("--shuffle", options.shuffle, "Run cases in random order");
    app.add_option("--seed", options.seed, "Seed for --shuffle (implies it)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exit_usage;
    }
    return std::nullopt;
}

// Every selected case, `repeat` times, in the order they will start.
std::vector<Outcome> make_schedule(std::span<const TestCase> cases, const Options& options) {
    std::vector<Outcome> schedule;
    for (unsigned iteration = 0; iteration < options.repeat; ++iteration)
        for (const auto& test : cases)
            if (selected(test.name, options)) {
                Outcome outcome;
                outcome.test = &test;
                outcome.iteration = iteration;
                schedule.push_back(std::move(outcome));
            }
    if (options.shuffle || options.seed) {
        const std::uint64_t seed = options.seed.value_or(std::random_device{}());
        std::printf("shuffling with --seed %llu\n", static_cast<unsigned long long>(seed));
        std::shuffle(schedule.begin(), schedule.end(), std::mt19937_64(seed));
    }
    return schedule;
}

// With --repeat, a failure that repeats an earlier one of the same case word for word is shown
// once; the later ones keep only which run they repeat, so a long run against a tool that fails
// alike every time holds one message and transcript per case, not one per run.
class RepeatedFailures {
public:
    explicit RepeatedFailures(unsigned repeat) : repeat_(repeat) {}

    void fold(Outcome& outcome) {
        if (repeat_ < 2 || outcome.status != Status::failed)
            return;
        std::lock_guard lock(mutex_);
        // The key views the kept outcome's message, which stays as it is from then on.
        auto [kept, inserted] = kept_.try_emplace({outcome.test, outcome.message}, &outcome);
        if (inserted)
            return;
        Outcome* later = &outcome;
        // Runs finish out of order; the details stay with the earliest run.
        if (outcome.iteration < kept->second->iteration) {
            later = kept->second;
            kept_.erase(kept);
            kept = kept_.try_emplace({outcome.test, outcome.message}, &outcome).first;
        }
        later->message = "the same failure as " + display_name(*kept->second, repeat_);
        later->journal.runs = {};
    }

private:
    unsigned repeat_;
    std::mutex mutex_;
    std::map<std::pair<const TestCase*, std::string_view>, Outcome*> kept_;
};

// Runs the schedule on `threads` workers until it is done or interrupted.
void run_schedule(std::vector<Outcome>& schedule, unsigned threads, unsigned repeat,
                  const InterruptWatch& watch) {
    Progress progress(repeat);
    RepeatedFailures repeated(repeat);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < schedule.size() && !watch.interrupted();) {
            Outcome& outcome = schedule[i];
            if (outcome.test->flags.ignored)
                outcome.status = Status::ignored;
            else
                run_case(outcome);
            // A passed case's transcript is never shown; dropping it keeps long runs flat.
            if (outcome.status == Status::passed)
                outcome.journal = {};
            repeated.fold(outcome);
            progress.finished(outcome);
        }
    };
    const auto count = std::min<std::size_t>(threads, schedule.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < count; ++i)
        workers.emplace_back(worker);
    if (count > 0)
        worker();
}

// Prints the failures and the closing lines, writes the JUnit file, and returns the status.
int report(const std::vector<Outcome>& schedule, const Options& options, bool interrupted,
           clock::duration total) {
    std::size_t passed = 0, failed = 0, unfinished = 0;
    for (const auto& o : schedule) {
        passed += o.status == Status::passed;
        failed += o.status == Status::failed;
        unfinished += o.status == Status::interrupted;
    }
    if (failed > 0) {
        std::printf("\nfailures:\n");
        for (const auto& o : schedule)
            if (o.status == Status::failed) {
                const std::string text = "\n---- " + display_name(o, options.repeat) + " ----\n" +
                                         printable(failure_details(o));
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
        // The names again, together, for a report that scrolled away.
        std::printf("\nfailed:\n");
        for (const auto& o : schedule)
            if (o.status == Status::failed)
                std::printf("    %s\n", display_name(o, options.repeat).c_str());
    }
    int status = failed > 0 ? exit_failed : exit_passed;
    if (!options.junit.empty()) {
        try {
            write_junit(options.junit, schedule, options.repeat, total);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "hook_chain: %s\n", error.what());
            status = exit_failed;
        }
    }
    std::printf("\n");
    if (interrupted) {
        std::printf("interrupted: %zu case%s did not finish\n", unfinished,
                    unfinished == 1 ? "" : "s");
        status = exit_interrupted;
    }
    std::printf("finished in %s\n", duration_text(total).c_str());
    std::printf("result: %zu passed, %zu failed\n", passed, failed);
    std::fflush(stdout);
    return status;
}

} // namespace

int run_suite(std::span<const TestCase> cases, int argc, char** argv) {
    Options options;
    if (auto status = parse(argc, argv, options))
        return *status;
    if (options.list) {
        for (const auto& test : cases)
            if (selected(test.name, options))
                std::printf("%.*s\n", static_cast<int>(test.name.size()), test.name.data());
        return exit_passed;
    }

    // Watching from before the first line, so an early Ctrl-C still gets a clean report.
    InterruptWatch watch;
    std::vector<Outcome> schedule = make_schedule(cases, options);
    RunSettings settings;
    settings.tool_timeout =
        std::chrono::milliseconds(static_cast<long long>(options.timeout_seconds * 1000 + 0.5));
    settings.keep_failed_sandboxes = options.keep;
    settings.output_limit = static_cast<std::size_t>(options.output_limit);
    configure_run(settings);
    std::printf("running %zu case%s against %s\n", schedule.size(), schedule.size() == 1 ? "" : "s",
                tool_path().c_str());
    // Orphans of the tool's processes come back to the suite, which ends them with their run.
    if (!contain_descendants())
        std::printf("note: this kernel cannot hand orphaned processes to the suite; whatever a "
                    "tool leaves running in a session of its own may outlive its run\n");
    std::fflush(stdout);

    const auto started = clock::now();
    run_schedule(schedule, options.threads, options.repeat, watch);
    end_descendants();
    return report(schedule, options, watch.interrupted(), clock::now() - started);
}

} // namespace hook_chain
