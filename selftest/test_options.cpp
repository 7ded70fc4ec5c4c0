// The runner's command line, parsed in process: a table of refused words with the message and
// status each gets, the edges of each range, and what good words turn into.
#include "support/files.hpp"
#include "support/runner.hpp"
#include "support/runner/options.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <variant>
#include <vector>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

// Turns lists of command words into the variant parse_options returns and checks which side it
// holds: runner_options when the words are accepted, usage_exit when the program should stop with
// a text and a status. The helper adds the program name that argv carries at index 0, then passes
// a fixed name, description and built-in tool path, which the help test looks for in the output.
// The refusal test needs real paths, so a fixture gives it a folder on disk. The selection test
// skips parsing and fills runner_options by hand before calling selected.
std::variant<runner_options, usage_exit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "hook_chain");
    std::vector<const char*> argv;
    // The pointers are taken after the insert, because inserting can move the strings and leave
    // earlier c_str() results dangling. They stay valid until parse returns, as words is not
    // changed again.
    for (const auto& word : words) {
        argv.push_back(word.c_str());
    }
    return parse_options(static_cast<int>(argv.size()), argv.data(),
                         {"hook_chain", "a suite for testing.", "/built/in/vesk"});
}

class options_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hook_chain_options-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer. When it fails, the assertion leaves SetUp before tmp is set, and the
        // test body does not run.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
    }
    void TearDown() override { fs::remove_all(tmp); }

    fs::path tmp;
};

} // namespace

TEST_F(options_test, bad_words_are_usage_errors_that_say_what_to_give) {
    // This plain file plays two parts in the table: a parent that is not a folder, and a tool
    // without execute permission.
    write_file(tmp / "file", "");
    const std::string accepted_seconds = "; give 0 for no limit, or seconds from 0.001 to 1000000";
    // message is a part of the expected error text, so a row may stop at the reason and leave out
    // the hint that follows. Several rows sit one step past a limit: 18446744073709551616 is 2^64,
    // one more than the largest seed. 17179869184G is 2^34 times 2^30, also 2^64, which would wrap
    // to 0 in an unchecked 64-bit multiplication.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--timeout", "-1"}, R"(--timeout: "-1" is negative)" + accepted_seconds},
        {{"--timeout", "nan"}, R"(--timeout: "nan" is not a finite number of seconds)"},
        {{"--timeout", "inf"}, R"(--timeout: "inf" is not a finite number of seconds)"},
        {{"--timeout", "0.0004"}, R"(--timeout: "0.0004" is under one millisecond)"},
        {{"--timeout", "1e-9"}, R"(--timeout: "1e-9" is under one millisecond)"},
        {{"--timeout", "1e300"}, R"(--timeout: "1e300" is more than 1000000 seconds)"},
        {{"--timeout", "5s"}, R"(--timeout: "5s" is not a number of seconds)"},
        {{"--test-threads", "0"},
         R"(--test-threads: "0" is not a number of threads; give a whole number from 1 to 1024)"},
        {{"--test-threads", "1025"}, R"(--test-threads: "1025" is not a number of threads)"},
        {{"--test-threads", std::string(300, '9')}, "give a whole number from 1 to 1024"},
        {{"--repeat", "x"}, R"(--repeat: "x" is not a repeat count)"},
        {{"--repeat", "0"}, R"(--repeat: "0" is not a repeat count)"},
        {{"--histories", "0"}, R"(--histories: "0" is not a number of histories)"},
        {{"--history-length", "10001"}, R"(--history-length: "10001" is not a history length)"},
        {{"--seed", "-1"},
         R"(--seed: "-1" is not a seed; give a whole number from 0 to 18446744073709551615)"},
        {{"--seed", "18446744073709551616"}, R"(--seed: "18446744073709551616" is not a seed)"},
        {{"--skip", ""}, "--skip: an empty pattern would match every case"},
        {{"--skip=", "--list"}, "--skip=: the value is empty"},
        {{"idle", ""}, "FILTER: an empty filter would match every case"},
        {{"--junit", ""}, "--junit: the file name is empty"},
        {{"--junit", (tmp / "missing" / "r.xml").string()},
         "--junit: cannot write a file in the folder " + (tmp / "missing").string() +
             ": No such file or directory"},
        {{"--junit", (tmp / "file" / "r.xml").string()},
         "--junit: cannot write a file in the folder " + (tmp / "file").string() +
             ": Not a directory"},
        {{"--junit", tmp.string()}, "--junit: " + tmp.string() + " is a folder"},
        {{"--junit", "/proc/version"},
         "--junit: cannot replace /proc/version: no temporary file can be made beside it in "
         "/proc"},
        {{"--output-limit", "0"}, R"("0" is no positive number of bytes)"},
        {{"--output-limit", "-1"}, R"("-1" is no positive number of bytes)"},
        {{"--output-limit", "1.5M"}, R"("1.5M" is no positive number of bytes)"},
        {{"--output-limit", "64Q"}, R"("64Q" is no positive number of bytes)"},
        {{"--output-limit", "17179869184G"}, R"("17179869184G" is no positive number of bytes)"},
        {{"--tool", (tmp / "no-such-vesk").string()},
         "--tool: cannot use " + (tmp / "no-such-vesk").string() +
             ": No such file or directory; give the path of the tool's executable"},
        {{"--tool", tmp.string()}, "--tool: " + tmp.string() + " is a folder"},
        {{"--tool", (tmp / "file").string()},
         "--tool: " + (tmp / "file").string() + " is not executable: Permission denied"},
        {{"--tool", ""}, "--tool: the path is empty; give the path of the tool's executable"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        // get_if gives null when the words were accepted, so the assertion must stand before the
        // first use of exit. The pointer leads into parsed, which therefore has to be a named
        // variable that outlives the checks.
        const auto* exit = std::get_if<usage_exit>(&parsed);
        ASSERT_NE(exit, nullptr) << c.message;
        EXPECT_EQ(exit->status, exit_usage) << c.message;
        EXPECT_NE(exit->err.find(c.message), std::string::npos) << exit->err;
        // The bound also covers the row with 300 nines: an error that repeated that value in full
        // would already reach 300 characters and fail here.
        EXPECT_LT(exit->err.size(), 300u) << exit->err;
        EXPECT_EQ(exit->out, "") << c.message;
    }
}

TEST_F(options_test, the_edges_of_each_range_are_taken) {
    // holds is a plain function pointer, which works because the lambdas capture nothing. Size
    // suffixes count in powers of 1024, and a lower-case g is taken: 64KiB is 65536 and 2g is
    // 2147483648. That last value is built from a 64-bit 2, since the result would not fit a
    // 32-bit int.
    const struct {
        std::vector<std::string> args;
        bool (*holds)(const runner_options&);
    } cases[] = {
        {{"--timeout", "0"}, [](const runner_options& o) { return o.timeout_seconds == 0; }},
        {{"--timeout", "0.001"},
         [](const runner_options& o) { return o.timeout_seconds == 0.001; }},
        {{"--timeout", "1000000"},
         [](const runner_options& o) { return o.timeout_seconds == 1e6; }},
        {{"--test-threads", "1024"}, [](const runner_options& o) { return o.threads == 1024; }},
        {{"--repeat", "1"}, [](const runner_options& o) { return o.repeat == 1; }},
        {{"--repeat", "1000000"}, [](const runner_options& o) { return o.repeat == 1000000; }},
        {{"--histories", "1000000"},
         [](const runner_options& o) { return o.histories == 1000000; }},
        {{"--history-length", "1"}, [](const runner_options& o) { return o.history_length == 1; }},
        {{"--seed", "0"}, [](const runner_options& o) { return o.seed == 0u; }},
        {{"--seed", "18446744073709551615"},
         [](const runner_options& o) { return o.seed == 18446744073709551615u; }},
        {{"--output-limit", "1"}, [](const runner_options& o) { return o.output_limit == 1; }},
        {{"--output-limit", "64KiB"},
         [](const runner_options& o) { return o.output_limit == 64u * 1024; }},
        {{"--output-limit", "2g"},
         [](const runner_options& o) { return o.output_limit == std::uint64_t{2} << 30; }},
        // --skip takes one pattern; the next word is a filter again.
        {{"--skip", "idle", "hook_check"},
         [](const runner_options& o) {
             return o.skip == std::vector<std::string>{"idle"} &&
                    o.filters == std::vector<std::string>{"hook_check"};
         }},
    };
    for (const auto& c : cases) {
        const auto parsed = parse(c.args);
        const auto* options = std::get_if<runner_options>(&parsed);
        // The failure text can call std::get<usage_exit> without a check, because it is evaluated
        // only when the assertion fails, and then the variant holds its other alternative.
        ASSERT_NE(options, nullptr)
            << c.args.front() << " " << c.args.back() << ": " << std::get<usage_exit>(parsed).err;
        EXPECT_TRUE(c.holds(*options)) << c.args.front() << " " << c.args.back();
    }
}

TEST(options, selection_matches_parts_or_whole_names_and_skip_wins) {
    // The rows trace the rules of selected: with no filters a name is chosen, one matching filter
    // out of several is enough, and a matching skip beats a matching filter. exact applies to skip
    // too, so the pattern idle no longer removes hook_idle_sets_idle_ready when exact is set.
    const struct {
        std::vector<std::string> filters, skip;
        bool exact;
        std::string name;
        bool chosen;
    } cases[] = {
        {{}, {}, false, "anything", true},
        {{"idle"}, {}, false, "hook_idle_sets_idle_ready", true},
        {{"idle"}, {}, true, "hook_idle_sets_idle_ready", false},
        {{"hook_idle_sets_idle_ready"}, {}, true, "hook_idle_sets_idle_ready", true},
        {{"hook"}, {"idle"}, false, "hook_idle_sets_idle_ready", false},
        {{}, {"idle"}, true, "hook_idle_sets_idle_ready", true},
        {{"session", "idle"}, {}, false, "session_cache", true},
    };
    for (const auto& c : cases) {
        runner_options options;
        options.filters = c.filters;
        options.skip = c.skip;
        options.exact = c.exact;
        EXPECT_EQ(selected(c.name, options), c.chosen) << c.name;
    }
}

TEST(options, help_and_version_are_text_for_standard_output) {
    const auto help = parse({"--help"});
    const auto* exit = std::get_if<usage_exit>(&help);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, exit_passed);
    EXPECT_EQ(exit->err, "");
    // The list mixes option names with other text: the tool path and the description handed over
    // by parse, one exit status and an environment variable. A new option of the runner is not
    // covered until its name is put here.
    for (const auto* option : {"--exact",        "--skip",
                               "--list",         "--test-threads",
                               "--timeout",      "--output-limit",
                               "--junit",        "--keep",
                               "--repeat",       "--shuffle",
                               "--seed",         "--tool",
                               "/built/in/vesk", "3 when the report could not be written",
                               "--case-timeout", "--fail-fast",
                               "--quiet",        "--verbose",
                               "NO_COLOR",       "hook_chain: a suite for testing."}) {
        EXPECT_NE(exit->out.find(option), std::string::npos) << option;
    }
    // The parsing library's validator names are no type a user can give.
    EXPECT_EQ(exit->out.find(":FILE"), std::string::npos) << exit->out;
    EXPECT_EQ(exit->out.find("EXECUTABLE"), std::string::npos) << exit->out;
    const auto version = parse({"--version"});
    exit = std::get_if<usage_exit>(&version);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, exit_passed);
    // Only the start is checked, so the text after the program name may change from release to
    // release.
    EXPECT_TRUE(exit->out.starts_with("hook_chain ")) << exit->out;
}
