#include "runner.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "journal.hpp"
#include "process.hpp"
#include "run_settings.hpp"
#include "sandbox.hpp"
#include "setup_error.hpp"
#include "text.hpp"
#include "tool_path.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

// The executable's name in its messages, help and JUnit report; set once by run_suite.
std::string_view suite_name = "hook_chain";

using clock = std::chrono::steady_clock;

struct runner_options {
    std::vector<std::string> filters;
    bool exact = false;
    std::vector<std::string> skip;
    bool list = false;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double timeout_seconds = 30;
    std::uint64_t output_limit = run_config{}.output_limit;
    std::string junit;
    bool keep = false;
    unsigned repeat = 1;
    bool shuffle = false;
    std::optional<std::uint64_t> seed;
    std::string tool;
};

// A machine failure (setup_error) is an error, not a failed case: the tool never got its turn.
enum class case_status { passed, failed, error, ignored, interrupted };

struct case_outcome {
    const test_case* test = nullptr;
    unsigned iteration = 0;
    case_status status = case_status::interrupted;
    std::string message;
    std::string where;
    case_journal journal;
    clock::duration elapsed{};
};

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

// The report shows this much of a failure message, and the outcome keeps no more.
constexpr std::size_t message_limit = 8192;

// Where a check failed, relative to the source tree when the compiler gave an absolute path.
std::string place(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const auto tests = file.rfind("/tests/"); tests != std::string_view::npos) {
        file.remove_prefix(tests + 1);
    }
    return std::string(file) + ":" + std::to_string(where.line());
}

void run_case(case_outcome& outcome) {
    journal_scope scope(outcome.journal);
    const auto started = clock::now();
    const bool should_fail = outcome.test->flags.should_fail;
    try {
        outcome.test->run();
        outcome.status = should_fail ? case_status::failed : case_status::passed;
        if (should_fail) {
            outcome.message = "case passed but was expected to fail";
        }
    } catch (const check_failure& failure) {
        outcome.status = should_fail ? case_status::passed : case_status::failed;
        // Only what the report shows is kept: a message may carry a tool's whole output, and
        // a long run keeps every failed outcome.
        outcome.message = clip(failure.message(), message_limit);
        outcome.where = place(failure.where());
    } catch (const run_interrupted&) {
        outcome.status = case_status::interrupted;
    } catch (const setup_error& error) {
        outcome.status = case_status::error;
        outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.status = should_fail ? case_status::passed : case_status::failed;
        outcome.message = clip(error.what(), message_limit);
    } catch (...) {
        outcome.status = case_status::failed;
        outcome.message = "case threw something that is not an exception";
    }
    outcome.elapsed = clock::now() - started;
    // A sandbox is kept only for a case that really failed; one that was interrupted, or that
    // failed as it was expected to, leaves nothing behind.
    auto& kept = outcome.journal.kept_sandboxes;
    if (outcome.status != case_status::failed && outcome.status != case_status::error) {
        for (const auto& sandbox : kept) {
            remove_sandbox(sandbox);
        }
        kept.clear();
    }
}

std::string display_name(const case_outcome& outcome, unsigned repeat) {
    std::string name(outcome.test->name);
    if (repeat > 1) {
        name += " #" + std::to_string(outcome.iteration + 1);
    }
    return name;
}

// The first error of a write to standard output, 0 while every write went through.
std::atomic<int> stdout_error{0};

void flush_report() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        int expected = 0;
        stdout_error.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

// Prints each case's line as it finishes; colour only on a terminal that wants it.
class progress_printer {
public:
    explicit progress_printer(unsigned repeat)
        : repeat_(repeat), colour_(::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR")) {}

    void finished(const case_outcome& outcome) {
        const char* word = "ok    ";
        const char* colour = "\033[32m";
        if (outcome.status == case_status::failed) {
            word = "FAILED", colour = "\033[31m";
        } else if (outcome.status == case_status::error) {
            word = "ERROR ", colour = "\033[31m";
        } else if (outcome.status == case_status::ignored) {
            word = "ignore", colour = "\033[33m";
        } else if (outcome.status == case_status::interrupted) {
            word = "INTR  ", colour = "\033[33m";
        }
        std::lock_guard lock(mutex_);
        std::printf("%s%s%s %s (%s)\n", colour_ ? colour : "", word, colour_ ? "\033[0m" : "",
                    display_name(outcome, repeat_).c_str(), duration_text(outcome.elapsed).c_str());
        flush_report();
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
        if (end == std::string_view::npos) {
            end = text.size();
        }
        out << "      | " << text.substr(start, end - start) << "\n";
        start = end + 1;
    }
    if (open) {
        out << "      (no line break at the end)\n";
    }
}

std::string failure_details(const case_outcome& outcome) {
    std::ostringstream out;
    out << outcome.message << "\n";
    if (!outcome.where.empty()) {
        out << "  at " << outcome.where << "\n";
    }
    for (const auto& kept : outcome.journal.kept_sandboxes) {
        out << "  sandbox kept at " << kept.string() << "\n";
    }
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

std::string junit_text(const std::vector<case_outcome>& outcomes, unsigned repeat,
                       clock::duration total) {
    std::size_t failures = 0, errors = 0, skipped = 0;
    for (const auto& o : outcomes) {
        failures += o.status == case_status::failed;
        errors += o.status == case_status::error;
        skipped += o.status == case_status::ignored || o.status == case_status::interrupted;
    }
    auto seconds = [](clock::duration d) {
        return std::to_string(std::chrono::duration<double>(d).count());
    };
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml << "<testsuites name=\"" << suite_name << "\" tests=\"" << outcomes.size()
        << "\" failures=\"" << failures << "\" errors=\"" << errors << "\" time=\""
        << seconds(total) << "\">\n";
    xml << "  <testsuite name=\"" << suite_name << "\" tests=\"" << outcomes.size()
        << "\" failures=\"" << failures << "\" errors=\"" << errors << "\" skipped=\"" << skipped
        << "\" time=\"" << seconds(total) << "\">\n";
    for (const auto& o : outcomes) {
        xml << "    <testcase classname=\"" << suite_name << "\" name=\""
            << xml_escape(display_name(o, repeat)) << "\" time=\"" << seconds(o.elapsed) << "\"";
        if (o.status == case_status::passed) {
            xml << "/>\n";
            continue;
        }
        xml << ">\n";
        if (o.status == case_status::failed || o.status == case_status::error) {
            const char* element = o.status == case_status::failed ? "failure" : "error";
            xml << "      <" << element << " message=\""
                << xml_escape_attribute(clip(o.message, message_limit)) << "\">"
                << xml_escape(failure_details(o)) << "</" << element << ">\n";
        } else {
            xml << "      <skipped message=\""
                << (o.status == case_status::ignored ? "ignored" : "interrupted") << "\"/>\n";
        }
        xml << "    </testcase>\n";
    }
    xml << "  </testsuite>\n</testsuites>\n";
    return xml.str();
}

// The descriptor a path names when it is one of the process's own streams (/dev/stdout,
// /dev/fd/1, ...). Opening such a path anew would write over what the stream already holds
// when it is a file, so the report goes to the descriptor itself.
std::optional<int> own_stream(std::string_view file) {
    if (file == "/dev/stdout") {
        return STDOUT_FILENO;
    }
    if (file == "/dev/stderr") {
        return STDERR_FILENO;
    }
    for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (file.starts_with(prefix)) {
            file.remove_prefix(prefix.size());
            int fd = -1;
            const auto [end, error] = std::from_chars(file.data(), file.data() + file.size(), fd);
            if (error == std::errc{} && end == file.data() + file.size() && fd >= 0) {
                return fd;
            }
        }
    }
    return std::nullopt;
}

// Follows symbolic links by their text, so that a link to a file that does not exist yet
// names the file to create, and a regular file is replaced where it lies, not the link.
fs::path resolve_links(fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info;
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        std::error_code error;
        const fs::path target = fs::read_symlink(path, error);
        if (error) {
            throw std::system_error(error, "cannot read the link " + path.string());
        }
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    throw std::system_error(ELOOP, std::generic_category(), "cannot follow " + path.string());
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A fresh temporary file beside `file`, readable as a new file would be, opened for writing.
int open_temporary_beside(const fs::path& file, std::string& name) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    name = (folder / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return fd;
    }
    struct stat existing;
    mode_t mode = 0;
    if (::stat(file.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    return fd;
}

// Writes `text` where `file` points: its own descriptor for a stream of the process, in place
// for a FIFO or a device, and for a regular file (or none yet) through a temporary file and a
// rename, so that a reader never sees half a report.
void write_report_file(const std::string& file, std::string_view text) {
    const std::string what = "cannot write the JUnit report " + file;
    try {
        if (const auto fd = own_stream(file)) {
            std::fflush(stdout);
            std::fflush(stderr);
            write_all(*fd, text);
            return;
        }
        const fs::path target = resolve_links(file);
        struct stat info;
        if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            if (S_ISDIR(info.st_mode)) {
                throw std::system_error(EISDIR, std::generic_category());
            }
            unique_fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
            if (!fd) {
                throw std::system_error(errno, std::generic_category());
            }
            write_all(fd.get(), text);
            if (::close(fd.release()) != 0 && errno != EINTR) {
                throw std::system_error(errno, std::generic_category());
            }
            return;
        }
        std::string temporary;
        unique_fd fd(open_temporary_beside(target, temporary));
        if (!fd) {
            throw std::system_error(errno, std::generic_category());
        }
        try {
            write_all(fd.get(), text);
            // Closed here, once: a full disk may only show at close.
            if (::close(fd.release()) != 0) {
                throw std::system_error(errno, std::generic_category());
            }
            if (::rename(temporary.c_str(), target.c_str()) != 0) {
                throw std::system_error(errno, std::generic_category());
            }
        } catch (...) {
            ::unlink(temporary.c_str());
            throw;
        }
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), what);
    }
}

// Why the JUnit report could not be written to `file`, or nothing when it can: checked before
// any case runs, so that a long run does not end in a report that has nowhere to go. Nothing
// is opened that could block (a FIFO without a reader).
std::string junit_destination_problem(const std::string& file) {
    if (file.empty()) {
        return "the file name is empty; give the path of the XML report to write";
    }
    if (const auto fd = own_stream(file)) {
        if (::fcntl(*fd, F_GETFL) < 0) {
            return file + " is not open";
        }
        return {};
    }
    fs::path target;
    try {
        target = resolve_links(file);
    } catch (const std::system_error& error) {
        return error.what();
    }
    struct stat info;
    if (::stat(target.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            return target.string() + " is a folder; give the path of a file";
        }
        if (::access(target.c_str(), W_OK) != 0) {
            return "cannot write " + target.string() + ": " + std::strerror(errno);
        }
        return {};
    }
    // A regular file is replaced through a temporary file beside it: try making one.
    std::string probe;
    const unique_fd fd(open_temporary_beside(target, probe));
    if (!fd) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        return "cannot write a file in the folder " + folder.string() + ": " +
               std::strerror(errno) + " (the folder must exist and be writable)";
    }
    ::unlink(probe.c_str());
    return {};
}

// Waits for SIGINT, SIGTERM or SIGHUP (a closed terminal) on a thread of its own; the signals
// are blocked everywhere else, so no handler ever runs in the middle of a case. They stay blocked
// after the watch ends: an interrupt that arrives while the report is printed must not cut it
// short.
class interrupt_watch {
public:
    interrupt_watch() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGHUP);
        sigaddset(&signals_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
        thread_ = std::thread([this] { watch(); });
    }
    ~interrupt_watch() {
        finishing_ = true;
        pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    bool interrupted() const noexcept { return interrupted_; }

private:
    void watch() {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals_, &signal) != 0 || finishing_) {
                return;
            }
            if (signal == SIGUSR1) {
                continue;
            }
            if (interrupted_) {
                // A second interrupt means now, but no tool, nor anything it left behind, may
                // outlive the suite.
                interrupt_children();
                end_descendants();
                std::_Exit(exit_interrupted);
            }
            interrupted_ = true;
            interrupt_children();
            std::fputs("interrupted: stopping the running tools and cleaning up\n", stderr);
        }
    }

    sigset_t signals_;
    std::atomic<bool> finishing_{false}, interrupted_{false};
    std::thread thread_;
};

constexpr std::uint64_t max_threads = 1024;
constexpr std::uint64_t max_repeat = 1'000'000;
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
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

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
    const char* accepted = "; give 0 for no limit, or seconds from 0.001 to 1000000";
    if (word.empty() || error != std::errc{} || stop != end) {
        return quoted(word) + " is not a number of seconds" + accepted;
    }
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
    return CLI::Validator([problem](std::string& word) { return problem(word); }, "");
}

// Turns "1048576", "64K", "64M" or "1G" (units of 1024; "KiB" and "MB" spellings too) into a
// plain positive number of bytes for CLI11 to store; refuses anything else, saying what it takes.
std::string byte_count(const std::string& text) {
    std::uint64_t value = 0;
    const char* const last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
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
    if (error != std::errc{} || end == text.data() || shift < 0 || value == 0 ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        throw CLI::ValidationError("\"" + text +
                                   "\" is no positive number of bytes (such as 1048576, 512K, "
                                   "64M or 1G)");
    }
    return std::to_string(value << shift);
}

std::optional<int> parse(int argc, char** argv, runner_options& options) {
    CLI::App app{std::string(suite_name) +
                     ": end-to-end conformance suite for the vesk tool.\n"
                     "Runs every case whose name contains a FILTER (all with none) against\n  " +
                     tool_path().string(),
                 std::string(suite_name)};
    app.footer("Exit status: 0 when every selected case passed (also when none was selected), 1 "
               "when a case failed or could not be set up, 2 on a usage error, 3 when the "
               "report could not be written (standard output or the JUnit file), 130 when "
               "interrupted.");
    app.set_version_flag("--version", std::string(suite_name) + " " + HOOK_CHAIN_VERSION);
    // Numbers are taken as words and checked here: CLI11 would wrap -1 into an unsigned seed,
    // read 010 as octal and answer 0 threads with the whole range of a double.
    std::string threads, timeout, repeat, seed;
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
    app.add_flag("--list", options.list, "List the selected cases and exit");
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
    app.add_option("--junit", options.junit,
                   "Also write a JUnit XML report to FILE (a symlink writes its target; a FIFO "
                   "or device is written in place)")
        ->type_name("FILE")
        ->check(refuse(junit_destination_problem));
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
    app.add_flag("--shuffle", options.shuffle, "Run cases in random order");
    app.add_option("--seed", seed, "Seed for --shuffle, 0 to 2^64-1 (implies it)")
        ->type_name("S")
        ->check(refuse(
            [](std::string_view word) { return count_problem(word, "a seed", 0, UINT64_MAX); }));
    // Checked here, so that a mistyped path is a usage error before any case runs rather than
    // one failure per case.
    app.add_option("--tool", options.tool, "Run this tool instead of the one built in (above)")
        ->type_name("PATH")
        ->check(CLI::ExistingFile)
        ->check(CLI::Validator(
            [](std::string& path) {
                return ::access(path.c_str(), X_OK) == 0 ? std::string()
                                                         : "File is not executable: " + path;
            },
            "EXECUTABLE"));
    try {
        // CLI11 reads `--skip=` as `--skip` and takes the next word as its value, whatever it is.
        for (int i = 1; i < argc; ++i) {
            const std::string_view word = argv[i];
            if (word == "--") {
                break;
            }
            if (word.starts_with("--") && word.ends_with("=")) {
                throw CLI::ValidationError(std::string(word),
                                           "the value is empty; give one after the =");
            }
        }
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return exit_usage;
    }
    // Every word was checked above.
    if (!threads.empty()) {
        options.threads = static_cast<unsigned>(*whole_number(threads));
    }
    if (!repeat.empty()) {
        options.repeat = static_cast<unsigned>(*whole_number(repeat));
    }
    if (!seed.empty()) {
        options.seed = *whole_number(seed);
    }
    if (!timeout.empty()) {
        std::from_chars(timeout.data(), timeout.data() + timeout.size(), options.timeout_seconds);
    }
    return std::nullopt;
}

// Every selected case, `repeat` times, in the order they will start; `seed` is the shuffle's.
std::vector<case_outcome> make_schedule(std::span<const test_case> cases,
                                        const runner_options& options,
                                        std::optional<std::uint64_t>& seed) {
    std::vector<case_outcome> schedule;
    for (unsigned iteration = 0; iteration < options.repeat; ++iteration) {
        for (const auto& test : cases) {
            if (selected(test.name, options)) {
                case_outcome outcome;
                outcome.test = &test;
                outcome.iteration = iteration;
                outcome.journal.keep_failing_sandboxes = options.keep;
                schedule.push_back(std::move(outcome));
            }
        }
    }
    if (options.shuffle || options.seed) {
        seed = options.seed.value_or(std::random_device{}());
        std::shuffle(schedule.begin(), schedule.end(), std::mt19937_64(*seed));
    }
    return schedule;
}

// With --repeat, a failure that repeats an earlier one of the same case word for word is shown
// once; the later ones keep only which run they repeat, so a long run against a tool that fails
// alike every time holds one message and transcript per case, not one per run.
class repeated_failures {
public:
    explicit repeated_failures(unsigned repeat) : repeat_(repeat) {}

    void fold(case_outcome& outcome) {
        if (repeat_ < 2 || outcome.status != case_status::failed) {
            return;
        }
        std::lock_guard lock(mutex_);
        // The key views the kept outcome's message, which stays as it is from then on.
        auto [kept, inserted] = kept_.try_emplace({outcome.test, outcome.message}, &outcome);
        if (inserted) {
            return;
        }
        case_outcome* later = &outcome;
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
    std::map<std::pair<const test_case*, std::string_view>, case_outcome*> kept_;
};

// Runs the schedule on `threads` workers until it is done or interrupted.
void run_schedule(std::vector<case_outcome>& schedule, unsigned threads, unsigned repeat,
                  const interrupt_watch& watch) {
    progress_printer progress(repeat);
    repeated_failures repeated(repeat);
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next++) < schedule.size() && !watch.interrupted();) {
            case_outcome& outcome = schedule[i];
            if (outcome.test->flags.ignored) {
                outcome.status = case_status::ignored;
            } else {
                run_case(outcome);
            }
            // A passed case's transcript is never shown; dropping it keeps long runs flat.
            if (outcome.status == case_status::passed) {
                outcome.journal = {};
            }
            repeated.fold(outcome);
            progress.finished(outcome);
        }
    };
    const auto count = std::min<std::size_t>(threads, schedule.size());
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < count; ++i) {
        workers.emplace_back(worker);
    }
    if (count > 0) {
        worker();
    }
}

// Prints the failures and the closing lines, writes the JUnit file, and returns the status.
int report(const std::vector<case_outcome>& schedule, const runner_options& options,
           bool interrupted, clock::duration total) {
    std::size_t passed = 0, failed = 0, errors = 0, unfinished = 0;
    for (const auto& o : schedule) {
        passed += o.status == case_status::passed;
        failed += o.status == case_status::failed;
        errors += o.status == case_status::error;
        unfinished += o.status == case_status::interrupted;
    }
    auto unsuccessful = [](const case_outcome& o) {
        return o.status == case_status::failed || o.status == case_status::error;
    };
    if (failed + errors > 0) {
        std::printf("\nfailures:\n");
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                const std::string text = "\n---- " + display_name(o, options.repeat) + " ----\n" +
                                         printable(failure_details(o));
                std::fwrite(text.data(), 1, text.size(), stdout);
            }
        }
        // The names again, together, for a report that scrolled away.
        std::printf("\nfailed:\n");
        for (const auto& o : schedule) {
            if (unsuccessful(o)) {
                std::printf("    %s%s\n", display_name(o, options.repeat).c_str(),
                            o.status == case_status::error ? " (error: could not be set up)" : "");
            }
        }
    }
    int status = failed + errors > 0 ? exit_failed : exit_passed;
    if (!options.junit.empty()) {
        try {
            write_report_file(options.junit, junit_text(schedule, options.repeat, total));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", suite_name.data(), error.what());
            status = exit_unwritten;
        }
    }
    std::printf("\n");
    if (interrupted) {
        std::printf("interrupted: %zu case%s did not finish\n", unfinished,
                    unfinished == 1 ? "" : "s");
    }
    std::printf("finished in %s\n", duration_text(total).c_str());
    // CI tools read the last line; errors count as failed there and are told apart just above.
    if (errors > 0) {
        std::printf("%zu error%s: the machine could not set the case up; counted as failed\n",
                    errors, errors == 1 ? "" : "s");
    }
    std::printf("result: %zu passed, %zu failed\n", passed, failed + errors);
    flush_report();
    if (const int error = stdout_error.load()) {
        std::fprintf(stderr, "%s: cannot write the report to standard output: %s\n",
                     suite_name.data(), std::strerror(error));
        status = exit_unwritten;
    }
    return interrupted ? exit_interrupted : status;
}

} // namespace

int run_suite(std::span<const test_case> cases, int argc, char** argv, const char* name) {
    suite_name = name;
    // Without standard output there is no report; and the descriptor must not be left free for
    // the first pipe or file the run opens, which the report would then be written into.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "%s: standard output is closed; the report has nowhere to go\n",
                     suite_name.data());
        return exit_unwritten;
    }
    runner_options options;
    if (auto status = parse(argc, argv, options)) {
        return *status;
    }
    // Absolute, so the host settings carry a path that does not depend on a working directory.
    if (!options.tool.empty()) {
        set_tool_path(std::filesystem::absolute(options.tool));
    }
    if (options.list) {
        for (const auto& test : cases) {
            if (selected(test.name, options)) {
                std::printf("%.*s\n", static_cast<int>(test.name.size()), test.name.data());
            }
        }
        flush_report();
        if (const int error = stdout_error.load()) {
            std::fprintf(stderr, "%s: cannot write the list to standard output: %s\n",
                         suite_name.data(), std::strerror(error));
            return exit_unwritten;
        }
        return exit_passed;
    }

    // Watching from before the first line, so an early Ctrl-C still gets a clean report.
    interrupt_watch watch;
    std::optional<std::uint64_t> seed;
    std::vector<case_outcome> schedule = make_schedule(cases, options, seed);
    run_config settings;
    settings.tool_timeout = std::chrono::milliseconds(std::llround(options.timeout_seconds * 1000));
    settings.output_limit = static_cast<std::size_t>(options.output_limit);
    settings.seed = seed.value_or(0);
    configure_run(settings);
    std::printf("running %zu case%s against %s\n", schedule.size(), schedule.size() == 1 ? "" : "s",
                tool_path().c_str());
    if (seed) {
        std::printf("shuffling with --seed %llu\n", static_cast<unsigned long long>(*seed));
    }
    // Orphans of the tool's processes come back to the suite, which ends them with their run.
    if (!contain_descendants()) {
        std::printf("note: this kernel cannot hand orphaned processes to the suite; whatever a "
                    "tool leaves running in a session of its own may outlive its run\n");
    }
    flush_report();

    const auto started = clock::now();
    run_schedule(schedule, options.threads, options.repeat, watch);
    end_descendants();
    return report(schedule, options, watch.interrupted(), clock::now() - started);
}

} // namespace hook_chain
