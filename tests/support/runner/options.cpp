/*
 * Parses and checks the runner's command line, and decides which cases a run selects.
 * parse_options declares the options to CLI11, many with a check that refuse builds from a
 * function returning a complaint or an empty string. Numbers, apart from the output limit, stay
 * words while CLI11 works and are converted only after parsing succeeded, so the conversions rely
 * on those checks. Help, the version and usage errors come back as a usage_exit with its texts and
 * status; nothing is printed here.
 */
#include "options.hpp"

#include "../runner.hpp"
#include "../text.hpp"
#include "report_file.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace hook_chain {
namespace {

// The help texts in parse_options spell these limits out again, so a new limit has to be changed
// there too. The counts fit an unsigned of 32 bits, which the casts at the end of parse_options
// depend on.
constexpr std::uint64_t max_threads = 1024;
constexpr std::uint64_t max_repeat = 1'000'000;
// Enough for a night of exploring; past it a run is better split by --seed.
constexpr std::uint64_t max_histories = 1'000'000;
constexpr std::uint64_t max_history_length = 10'000;
constexpr double max_timeout_seconds = 1e6;

// The user's word as a message quotes it: never hundreds of characters.
std::string quoted(std::string_view word) {
    constexpr std::size_t shown = 32;
    return "\"" + std::string(word.substr(0, shown)) + (word.size() > shown ? "...\"" : "\"");
}

// A whole decimal number with nothing around it; a sign is never part of one.
std::optional<std::uint64_t> whole_number(std::string_view word) {
    std::uint64_t value = 0;
    const char* end = word.data() + word.size();
    // from_chars skips no leading space, reads decimal only, and reports a value past 64 bits as
    // an error. Stopping before the end is what refuses 12x; 010 is read as 10.
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Returns the complaint about word, or an empty string when it is a whole number from min to max,
// both included. With 1 and 1024, the words 0, 1025 and abc all get the same kind of message.
std::string count_problem(std::string_view word, const char* what, std::uint64_t min,
                          std::uint64_t max) {
    const auto value = whole_number(word);
    if (value && *value >= min && *value <= max) {
        return {};
    }
    return quoted(word) + " is not " + what + "; give a whole number from " + std::to_string(min) +
           " to " + std::to_string(max);
}

std::string timeout_problem(std::string_view word) {
    double value = 0;
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    // The limits stand in this text as literals, apart from max_timeout_seconds and the 0.001
    // tested below; they have to change together.
    const char* accepted = "; give 0 for no limit, or seconds from 0.001 to 1000000";
    if (word.empty() || error != std::errc{} || stop != end) {
        return quoted(word) + " is not a number of seconds" + accepted;
    }
    // from_chars accepts inf and nan. A NaN compares false with everything, so without this test
    // it would slip past the range checks below.
    if (!std::isfinite(value)) {
        return quoted(word) + " is not a finite number of seconds" + accepted;
    }
    if (value < 0) {
        return quoted(word) + " is negative" + accepted;
    }
    if (value > 0 && value < 0.001) {
        return quoted(word) + " is under one millisecond" + accepted;
    }
    if (value > max_timeout_seconds) {
        return quoted(word) + " is more than 1000000 seconds" + accepted;
    }
    return {};
}

// A CLI11 check from a function that says what is wrong with a word, or nothing.
template <typename Problem> CLI::Validator refuse(Problem problem) {
    // CLI11 takes an empty string from a validator as acceptance and any other text as the error.
    // The word comes by reference but is left as it is; the empty description adds nothing to the
    // help.
    return CLI::Validator([problem](std::string& word) { return problem(word); }, "");
}

// Turns "1048576", "64K", "64M" or "1G" (units of 1024; "KiB" and "MB" spellings too) into a
// plain positive number of bytes for CLI11 to store; refuses anything else, saying what it takes.
std::string byte_count(const std::string& text) {
    std::uint64_t value = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    // What follows the digits, lower-cased, is the unit. 64MiB and 64MB both shrink to m, while a
    // lone b is kept and means bytes.
    std::string unit(std::string_view(end, static_cast<std::size_t>(last - end)));
    std::transform(unit.begin(), unit.end(), unit.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit.ends_with("ib")) {
        unit.erase(unit.size() - 2);
    } else if (unit.size() == 2 && unit.back() == 'b') {
        unit.pop_back();
    }
    int shift = -1;
    if (unit.empty() || unit == "b") {
        shift = 0;
    } else if (unit == "k") {
        shift = 10;
    } else if (unit == "m") {
        shift = 20;
    } else if (unit == "g") {
        shift = 30;
    }
    // The order matters: shift < 0 is tested before anything is shifted by it, as a negative shift
    // is undefined. The last test refuses what would overflow: for G the limit is 2^34 - 1, since
    // 2^34 times 2^30 is already 2^64.
    if (error != std::errc{} || end == text.data() || shift < 0 || value == 0 ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        throw CLI::ValidationError("\"" + text +
                                   "\" is no positive number of bytes (such as 1048576, 512K, "
                                   "64M or 1G)");
    }
    // 64M becomes 64 << 20, or 67108864. The text has no leading zero, so CLI11 cannot read it as
    // octal afterwards.
    return std::to_string(value << shift);
}

// What CLI11 would print for `e` (help, the version, or a usage error), kept for the caller.
usage_exit said(const CLI::App& app, const CLI::Error& e, int status) {
    std::ostringstream out, err;
    // exit writes help and version to out and errors to err. Its return value, CLI11's own code,
    // is dropped in favour of status.
    app.exit(e, out, err);
    return {status, out.str(), err.str()};
}

} // namespace

// A newline becomes the four characters \x0a, and a tab \x09, before printable gets the text, so a
// path or message holding one cannot break the line it is quoted in.
std::string one_line(std::string_view text) {
    std::string line;
    for (const char c : text) {
        if (c == '\n') {
            line += "\\x0a";
        } else if (c == '\t') {
            line += "\\x09";
        } else {
            line += c;
        }
    }
    return printable(line);
}

std::string tool_problem(std::string_view tool) {
    const std::string what = "; give the path of the tool's executable";
    if (tool.empty()) {
        return "the path is empty" + what;
    }
    const std::string path(tool);
    struct stat info;
    // stat follows symlinks, so a link to an executable is accepted and a dangling one is reported
    // as missing.
    if (::stat(path.c_str(), &info) != 0) {
        return "cannot use " + one_line(path) + ": " + std::strerror(errno) + what;
    }
    // Asked before access, because the execute bit of a folder means it may be searched, and X_OK
    // could succeed for it.
    if (S_ISDIR(info.st_mode)) {
        return one_line(path) + " is a folder" + what;
    }
    if (::access(path.c_str(), X_OK) != 0) {
        return one_line(path) + " is not executable: " + std::strerror(errno) +
               " (make it executable, or give another tool)";
    }
    return {};
}

// A skip pattern beats a filter: with the filter idle and the skip pattern idle_long, idle_check
// is selected and idle_long is not. Without filters, whatever is not skipped is selected. An empty
// pattern would be found in every name, which is why parse_options refuses one.
bool selected(std::string_view name, const runner_options& options) {
    auto matches = [&](const std::string& pattern) {
        return options.exact ? name == pattern : name.find(pattern) != std::string_view::npos;
    };
    if (std::any_of(options.skip.begin(), options.skip.end(), matches)) {
        return false;
    }
    return options.filters.empty() ||
           std::any_of(options.filters.begin(), options.filters.end(), matches);
}

// CLI11 keeps references to the fields of options and to the local words, and fills them during
// app.parse. After that come the check across two options and the conversions; a word still empty
// means its option was not given, and the field keeps its default.
std::variant<runner_options, usage_exit> parse_options(int argc, const char* const* argv,
                                                       const suite_identity& suite) {
    runner_options options;
    const std::string suite_name(suite.name);
    CLI::App app{suite_name + ": " + std::string(suite.description) +
                     "\nRuns every case whose name contains a FILTER (all with none) against\n  " +
                     one_line(suite.tool.string()),
                 suite_name};
    app.footer("Colour: with --color auto (the default) case lines are coloured on a terminal "
               "unless NO_COLOR is set to a value.\n"
               "Exit status: 0 when every selected case passed (also when none was selected); 1 "
               "when a case failed (a sandbox left on disk fails its case); 2 on a usage error; "
               "3 when the report could not be written (standard output or the JUnit file); 4 "
               "when no case failed but the machine could not set one up (ERROR); 130 when "
               "interrupted. 130 wins over 3, 3 over 1, 1 over 4.");
    app.set_version_flag("--version", std::string(suite_name) + " " + HOOK_CHAIN_VERSION);
    // Numbers are taken as words and checked here: CLI11 would wrap -1 into an unsigned seed,
    // read 010 as octal and answer 0 threads with the whole range of a double.
    std::string threads, timeout, case_timeout, repeat, seed, histories, history_length, colour;
    // The check keeps only the pointer what, so it has to be given a string that outlives the
    // parsing, such as the literals below.
    const auto not_empty = [](const char* what) {
        return refuse([what](std::string_view word) {
            return word.empty() ? std::string("an empty ") + what +
                                      " would match every case; give part of a case name"
                                : std::string();
        });
    };
    app.add_option("FILTER", options.filters, "Run only cases whose name contains FILTER")
        ->check(not_empty("filter"));
    app.add_flag("--exact", options.exact, "Filters and --skip match whole case names");
    // One pattern per --skip, so that `--skip idle check` still filters on "check".
    app.add_option("--skip", options.skip, "Skip cases whose name contains PATTERN (repeatable)")
        ->type_name("PATTERN")
        ->allow_extra_args(false)
        ->check(not_empty("pattern"));
    app.add_flag("--list", options.list,
                 "List the selected cases in the order a run would start them, and exit");
    app.add_flag("-v,--verbose", options.verbose,
                 "Name each case's promise: beside its name with --list, on its line in a run");
    app.add_flag("-q,--quiet", options.quiet, "Print only failures and the last line");
    app.add_option("--color,--colour", colour,
                   "Colour the case lines: auto (on a terminal unless NO_COLOR is set), always "
                   "or never (default: auto)")
        ->type_name("WHEN")
        ->check(refuse([](std::string_view word) {
            return word == "auto" || word == "always" || word == "never"
                       ? std::string()
                       : quoted(word) + " is no colour setting; give auto, always or never";
        }));
    app.add_flag("--fail-fast", options.fail_fast, "Start no more cases after the first failure");
    app.add_option("--test-threads", threads, "Cases run at once, 1 to 1024 (default: cores)")
        ->type_name("N")
        ->check(refuse([](std::string_view word) {
            return count_problem(word, "a number of threads", 1, max_threads);
        }));
    app.add_option("--timeout", timeout,
                   "Time limit of each tool run in seconds, 0 for none, else at least 0.001 "
                   "(default 30)")
        ->type_name("SECONDS")
        ->check(refuse(timeout_problem));
    app.add_option("--case-timeout", case_timeout,
                   "Time limit of each case with all its tool runs in seconds, 0 for none, else "
                   "at least 0.001 (default 120)")
        ->type_name("SECONDS")
        ->check(refuse(timeout_problem));
    app.add_option("--junit", options.junit,
                   "Also write a JUnit XML report to FILE (a symlink writes its target; a FIFO "
                   "or device is written in place; - or /dev/stdout sends it to standard output "
                   "and the report to standard error)")
        ->type_name("FILE")
        ->check(refuse(report_destination_problem));
    app.add_option("--json", options.json,
                   "Also write the results as JSON for programs to FILE (RESULTS.md); - sends "
                   "them to standard output and the report to standard error")
        ->type_name("FILE")
        ->check(refuse(report_destination_problem));
    app.add_option("--expect", options.expect,
                   "Cases known to fail, one per line with the reason: the run passes when "
                   "exactly they fail, and a listed case that passes fails it")
        ->type_name("FILE");
    app.add_option("--write-expect", options.write_expect,
                   "Write every case that failed, with its first message line, to FILE for "
                   "--expect (replaced atomically; lines of cases not run are kept)")
        ->type_name("FILE")
        ->check(refuse(report_destination_problem));
    // byte_count rewrites the word before CLI11 converts it, so this number can go straight into
    // options, unlike the others.
    app.add_option("--output-limit", options.output_limit,
                   "Bytes each output stream of a tool run may carry before the tool is killed; "
                   "suffixes K, M, G count in 1024s (default 64M)")
        ->type_name("BYTES")
        ->transform(byte_count);
    app.add_flag("--keep", options.keep, "Keep the sandbox of each failed case and print its path");
    app.add_option("--repeat", repeat, "Run each selected case N times (1 to 1000000)")
        ->type_name("N")
        ->check(refuse([](std::string_view word) {
            return count_problem(word, "a repeat count", 1, max_repeat);
        }));
    app.add_option("--histories", histories,
                   "Random histories a history case explores, 1 to 1000000 (default: the "
                   "case's own, small enough for every run); raise it for a nightly run")
        ->type_name("N")
        ->check(refuse([](std::string_view word) {
            return count_problem(word, "a number of histories", 1, max_histories);
        }));
    app.add_option("--history-length", history_length,
                   "Steps in each random history, 1 to 10000 (default: the case's own)")
        ->type_name("L")
        ->check(refuse([](std::string_view word) {
            return count_problem(word, "a history length", 1, max_history_length);
        }));
    app.add_flag("--shuffle", options.shuffle, "Run cases in random order");
    app.add_option("--seed", seed, "Seed for --shuffle, 0 to 2^64-1 (implies it)")
        ->type_name("S")
        ->check(refuse(
            [](std::string_view word) { return count_problem(word, "a seed", 0, UINT64_MAX); }));
    // Checked here, so that a mistyped path is a usage error before any case runs rather than
    // one failure per case.
    app.add_option("--tool", options.tool, "Run this tool instead of the one built in (above)")
        ->type_name("PATH")
        ->check(refuse([](std::string_view path) { return tool_problem(path); }));
    try {
        // CLI11 reads `--skip=` as `--skip` and takes the next word as its value, whatever it is.
        for (int i = 1; i < argc; ++i) {
            const std::string_view word = argv[i];
            // Behind a lone -- the words are filters, not options, and may end in an equals sign.
            if (word == "--") {
                break;
            }
            if (word.starts_with("--") && word.ends_with("=")) {
                // Thrown inside the try block, so it ends up in the ParseError handler below and
                // is reported like CLI11's own errors.
                throw CLI::ValidationError(std::string(word),
                                           "the value is empty; give one after the =");
            }
        }
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // The help and version exceptions derive from ParseError, so their handlers have to stand
        // before the general one; otherwise asking for help would end with exit_usage.
        return said(app, e, exit_passed);
    } catch (const CLI::CallForVersion& e) {
        return said(app, e, exit_passed);
    } catch (const CLI::ParseError& e) {
        return said(app, e, exit_usage);
    }
    // Standard output carries at most one of the reports for programs.
    const auto on_stdout = [](const std::string& file) {
        return file == "-" || own_stream(file) == STDOUT_FILENO;
    };
    // The checks above see one option at a time, so a clash between two is tested after parsing.
    // The message is put together by hand, as there is no CLI11 error to pass to said, and the
    // text for standard output stays empty.
    if (!options.junit.empty() && !options.json.empty() && on_stdout(options.junit) &&
        on_stdout(options.json)) {
        return usage_exit{exit_usage,
                          {},
                          std::string(suite_name) +
                              ": --junit and --json cannot both go to standard output; give "
                              "one of them a FILE\n"};
    }
    // Every word was checked above.
    if (!colour.empty()) {
        options.colour = colour == "always"  ? colour_mode::always
                         : colour == "never" ? colour_mode::never
                                             : colour_mode::automatic;
    }
    if (!threads.empty()) {
        // The optional is dereferenced without a test because count_problem already accepted the
        // word, and the cast loses nothing as max_threads is far below 2^32. The counts below rely
        // on the same.
        options.threads = static_cast<unsigned>(*whole_number(threads));
    }
    if (!repeat.empty()) {
        options.repeat = static_cast<unsigned>(*whole_number(repeat));
    }
    if (!seed.empty()) {
        // Only the seed is set; options.shuffle stays as its flag left it, so code that shuffles
        // for --seed alone has to look at the seed too.
        options.seed = *whole_number(seed);
    }
    if (!histories.empty()) {
        options.histories = static_cast<unsigned>(*whole_number(histories));
    }
    if (!history_length.empty()) {
        options.history_length = static_cast<unsigned>(*whole_number(history_length));
    }
    if (!timeout.empty()) {
        // The result is not looked at: timeout_problem has parsed the same characters with the
        // same call.
        std::from_chars(timeout.data(), timeout.data() + timeout.size(), options.timeout_seconds);
    }
    if (!case_timeout.empty()) {
        std::from_chars(case_timeout.data(), case_timeout.data() + case_timeout.size(),
                        options.case_timeout_seconds);
    }
    return options;
}

} // namespace hook_chain
