// An implementer's workflow seen from outside: an expectations file written from a run against
// a faulty tool and read back by later runs, and the JSON results of passing, failing and
// interrupted runs checked against the written schema and read back member by member.
#include "suite_run.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/runner.hpp"
#include "support/runner/json_results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace hook_chain;
using hook_chain::selftest::junit_result;
using hook_chain::selftest::suite_run;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The cases that fail under the "idle-not-marking" variant. The tests compare this whole vector
// with what `cases()` returns, so the order counts as well as the names.
const std::vector<std::string> idle_cases = {"full_hook_chain_deliver_check_idle",
                                             "hook_idle_leaves_messages_for_poll",
                                             "hook_idle_sets_idle_ready"};

// Binary mode keeps CR LF and other bytes as written. A file that cannot be opened yields an empty
// string, not an error, so a missing JSON document shows up as a parse failure in `read_json`.
std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Decodes RFC 4648 base64; what the test compares the document's bytes with.
std::string from_base64(std::string_view text) {
    // A digit's position in this string is its six-bit value, so the order must not change.
    const std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    // `group` collects six bits per digit and `bits` counts those not yet written out. For "Zg==":
    // Z is 25 and g is 32, so `group` is 25 * 64 + 32 = 1632 with 12 bits; shifting right by 4
    // gives 102, the letter f. The "=" then ends the loop and the 4 spare bits are dropped.
    unsigned group = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') {
            break;
        }
        // Input must hold base64 digits up to the padding: for any other character `find` returns
        // `npos`, which would set every bit of the group. Bits already written out are not
        // cleared; they move up and the 0xFF mask below keeps them out of later bytes.
        group = group << 6 | static_cast<unsigned>(digits.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>(group >> bits & 0xFF);
        }
    }
    return bytes;
}

// A stream's exact bytes, as a reader of the document gets them back.
std::string stream_bytes(const json& stream) {
    // "base64" has to win when it is present, because "text" then has replacement characters where
    // bytes were not valid UTF-8.
    return stream.contains("base64") ? from_base64(stream["base64"].get<std::string>())
                                     : stream["text"].get<std::string>();
}

// The result points into `document`, which must outlive it, so do not pass a temporary. It is null
// when no case has that name, hence the `ASSERT_NE` before each dereference.
const json* case_named(const json& document, std::string_view name) {
    for (const auto& c : document["cases"]) {
        if (c["name"] == name) {
            return &c;
        }
    }
    return nullptr;
}

// Adds to the shared fixture what these tests repeat: running the suite under a named tool
// variant, and checking and parsing the JSON it leaves.
class workflow : public selftest::suite_run_fixture {
protected:
    // `variant` picks the fault the tool shows. Left out, the tool is expected to behave, and all
    // seven cases pass.
    suite_run selftest(std::vector<std::string> args, std::string variant = "",
                       std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("HOOK_CHAIN_VARIANT", std::move(variant));
        return run(SELFTEST_SUITE, std::move(args), std::move(env));
    }

    // What the schema check says against `file`; empty when it is valid.
    static std::string schema_problems(const fs::path& file) {
        // The validator's exit status decides. Its error output goes into the returned text, so
        // comparing the result with "" prints the reason when a document is rejected.
        child_command check{PYTHON, {VALIDATE_RESULTS, RESULTS_SCHEMA, file.string()}, {}};
        const completion done = run_process(check, "", selftest::scaled(120s));
        return done.exit_code == 0 ? std::string()
                                   : "exit " + std::to_string(done.exit_code) + ": " + done.err;
    }

    // A parse error is recorded as a non-fatal failure naming the file, since gtest's `ASSERT_`
    // macros cannot be used in a function that returns a value. The empty object merely gives the
    // caller something to return to.
    static json read_json(const fs::path& file) {
        try {
            return json::parse(read_all(file));
        } catch (const json::exception& error) {
            ADD_FAILURE() << file << ": " << error.what();
            return json::object();
        }
    }
};

} // namespace

// The runs below share one expectations file and build on each other: the first writes it, the
// next three read it, and the last reads and rewrites it. Reordering them changes what each one
// sees.
TEST_F(workflow, expectations_written_from_a_faulty_tool_pass_it_and_catch_every_change) {
    const fs::path file = tmp / "expected-failures.txt";
    const suite_run written = selftest({"--write-expect", file.string()}, "idle-not-marking");
    // Writing expectations does not excuse the failures of the run that writes them; the file
    // counts from the next run on.
    EXPECT_EQ(written.status, exit_failed) << written.out;
    const std::string text = read_all(file);
    for (const auto& name : idle_cases) {
        // The newline before and the two spaces after pin the full name to the start of a line, so
        // a mention inside a reason does not match.
        EXPECT_NE(text.find("\nhook_chain." + name + "  "), std::string::npos) << name << "\n"
                                                                               << text;
    }
    // This case passes under the variant, so it must not be listed.
    EXPECT_EQ(text.find("hook_check_clears_idle_ready"), std::string::npos) << text;

    // The same tool with the file: exactly the listed cases fail, so the run passes.
    const suite_run same = selftest({"--expect", file.string()}, "idle-not-marking");
    // Three expected failures and four passes make up the seven cases. An expected failure counts
    // as neither passed nor failed in the result line, and JUnit reports it as skipped.
    EXPECT_EQ(same.status, exit_passed) << same.out;
    EXPECT_TRUE(same.says("XFAIL  hook_idle_sets_idle_ready")) << same.out;
    EXPECT_TRUE(same.says("3 expected failures (XFAIL), 0 unexpected passes")) << same.out;
    EXPECT_EQ(same.last_line(), "result: 4 passed, 0 failed");
    EXPECT_EQ(same.cases(junit_result::skipped), idle_cases);
    const auto* skipped = same.junit->find("hook_idle_sets_idle_ready");
    ASSERT_NE(skipped, nullptr);
    // The text after "expected failure: " is the reason the first run wrote to the file, so this
    // checks it survives being written and read back.
    EXPECT_EQ(skipped->message, "expected failure: idle-marks-the-agent-idle: .idle-ready should "
                                "be set by hook-idle");

    // The tool mended: every listed case now passes, and each says it can leave the file.
    const suite_run fixed = selftest({"--expect", file.string()});
    // An unexpected pass fails the run, so a stale expectation cannot linger: 4 passed and 3
    // failed.
    EXPECT_EQ(fixed.status, exit_failed) << fixed.out;
    EXPECT_EQ(fixed.cases(junit_result::failed), idle_cases);
    for (const auto& name : idle_cases) {
        EXPECT_TRUE(fixed.says("XPASS  " + name)) << fixed.out;
        EXPECT_TRUE(fixed.says(name + " (passes now: remove its expectation)")) << fixed.out;
    }
    EXPECT_TRUE(fixed.says("passes now, though line ")) << fixed.out;
    EXPECT_EQ(fixed.last_line(), "result: 4 passed, 3 failed");

    // A new fault on top of the known ones: its case fails the run by name, the known ones
    // stay expected.
    const fs::path both = tmp / "both-faults";
    // The wrapper switches the variant for `hook-check` alone; other commands keep
    // "idle-not-marking" from the environment. `exec` replaces the shell, so the exit status is
    // the tool's own, and "$@" passes arguments on unsplit. The path sits in single quotes, so it
    // must not contain one.
    write_file(both, "#!/bin/sh\n"
                     "[ \"$1\" = hook-check ] && HOOK_CHAIN_VARIANT=check-keeps-idle-ready\n"
                     "export HOOK_CHAIN_VARIANT\n"
                     "exec '" VARIANT_TOOL "' \"$@\"\n");
    // Without the execute bit, `--tool` would refuse the script before any case starts.
    fs::permissions(both, fs::perms::owner_all);
    const suite_run broken =
        selftest({"--expect", file.string(), "--tool", both.string()}, "idle-not-marking");
    EXPECT_EQ(broken.status, exit_failed) << broken.out;
    EXPECT_EQ(broken.cases(junit_result::failed),
              std::vector<std::string>{"hook_check_clears_idle_ready"});
    EXPECT_EQ(broken.cases(junit_result::skipped), idle_cases);
    EXPECT_TRUE(broken.says("\nfailed:\n    hook_check_clears_idle_ready\n")) << broken.out;

    // Written again with the file in force: the reasons stay, the passing cases leave.
    const suite_run rewritten =
        selftest({"--expect", file.string(), "--write-expect", file.string(), "idle_sets"});
    // The filter selects one case, which passes against the working tool while still listed. The
    // run therefore fails as an unexpected pass, even though it also takes that line out of the
    // file.
    EXPECT_EQ(rewritten.status, exit_failed) << rewritten.out;
    const std::string after = read_all(file);
    EXPECT_EQ(after.find("hook_idle_sets_idle_ready"), std::string::npos) << after;
    // Cases the filtered run did not judge keep their lines.
    EXPECT_NE(after.find("\nhook_chain.hook_idle_leaves_messages_for_poll  idle-hands-over-"
                         "nothing: "),
              std::string::npos)
        << after;
}

TEST_F(workflow, a_bad_expectations_file_is_a_usage_error_naming_its_line) {
    const struct {
        std::string text;
        std::string says;
    } files[] = {
        {"# known\n\nhook_idle_sets_idle_ready  no marker\nhook_idle_set_idle_ready  typo\n",
         ":4: hook_chain has no case \"hook_idle_set_idle_ready\"; did you mean "
         "\"hook_idle_sets_idle_ready\"?"},
        {"hook_idle_sets_idle_ready a\r\nhook_idle_sets_idle_ready b\r\n",
         ":2: \"hook_idle_sets_idle_ready\" is listed already on line 1"},
        {"hook_chain_contrakt.sessions_are_isolated  x\n", ":1: \"hook_chain_contrakt."},
        {"hook_idle_sets_idle_ready  \xff\n", ":1: the line is not UTF-8 text"},
    };
    const fs::path file = tmp / "expect.txt";
    for (const auto& [text, says] : files) {
        write_file(file, text);
        const suite_run r = selftest({"--expect", file.string()});
        EXPECT_EQ(r.status, exit_usage) << text;
        EXPECT_NE(r.err.find(file.string() + says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "a case ran before the file was read";
    }
    const suite_run missing = selftest({"--expect", (tmp / "none.txt").string()});
    EXPECT_EQ(missing.status, exit_usage);
    EXPECT_NE(missing.err.find("cannot read the expectations file"), std::string::npos)
        << missing.err;

    // Another suite's cases, named with it, are neither checked nor expected here.
    write_file(file, "hook_chain_contract.sessions_are_isolated  elsewhere\n"
                     "hook_chain.hook_idle_sets_idle_ready  here\n");
    const suite_run shared = selftest({"--expect", file.string()}, "idle-not-marking");
    // One of the three failing idle cases is expected here, so the other two still fail the run.
    EXPECT_EQ(shared.status, exit_failed) << shared.out;
    EXPECT_TRUE(shared.says("XFAIL  hook_idle_sets_idle_ready")) << shared.out;
    EXPECT_TRUE(shared.says("FAILED hook_idle_leaves_messages_for_poll")) << shared.out;
}

TEST_F(workflow, json_results_of_a_passing_run_match_the_schema_and_the_run) {
    // On standard output, with the human report on standard error.
    const suite_run r = selftest({"--json", "-", "--seed", "18446744073709551615"});
    EXPECT_EQ(r.status, exit_passed) << r.err;
    const fs::path file = tmp / "passing.json";
    // Standard output is saved whole, so a stray line of the human report there would make the
    // document invalid.
    write_file(file, r.out);
    EXPECT_EQ(schema_problems(file), "");
    EXPECT_EQ(selftest::last_line_of(r.err), "result: 7 passed, 0 failed");
    const json document = read_json(file);
    EXPECT_EQ(document["status"], "passed");
    EXPECT_EQ(document["exit_status"], 0);
    // The seed is 2^64 - 1 and is kept as a string, because readers that hold JSON numbers as
    // doubles lose exactness above 2^53.
    EXPECT_EQ(document["seed"], "18446744073709551615");
    // No shuffle option was given; passing a seed is enough to turn it on.
    EXPECT_EQ(document["options"]["shuffle"], true);
    EXPECT_EQ(document["suite"]["name"], "hook_chain");
    EXPECT_EQ(document["counts"]["passed"], 7);
    EXPECT_EQ(document["cases"].size(), 7u);
}

TEST_F(workflow, json_results_of_a_failing_run_keep_every_byte_the_tool_wrote) {
    // The variant prints control characters, invalid UTF-8 and markup, then fails everything.
    const fs::path file = tmp / "failing.json";
    const suite_run r = selftest({"--json", file.string(), "--exact", "hook_idle_sets_idle_ready",
                                  "hook_check_no_messages_returns_empty"},
                                 "garbage-fails");
    EXPECT_EQ(r.status, exit_failed) << r.out;
    EXPECT_EQ(schema_problems(file), "");
    const json document = read_json(file);
    EXPECT_EQ(document["status"], "failed");
    EXPECT_EQ(document["exit_status"], 1);
    EXPECT_EQ(document["counts"]["failed"], 2);
    const json* idle = case_named(document, "hook_idle_sets_idle_ready");
    ASSERT_NE(idle, nullptr);
    const json& c = *idle;
    EXPECT_EQ(c["verdict"], "failed");
    EXPECT_EQ(c["promise"], "idle-marks-the-agent-idle");
    EXPECT_EQ(c["contract_anchor"], "CONTRACT.md#idle-marks-the-agent-idle");
    EXPECT_TRUE(c["message"].get<std::string>().starts_with("idle-marks-the-agent-idle: "));
    EXPECT_TRUE(c["location"].get<std::string>().starts_with("tests/hook_chain.cpp:"));
    // An assertion, because the next line indexes the first run. The case stops at its first
    // failing command, so there is exactly one.
    ASSERT_EQ(c["tool_runs"].size(), 1u);
    const json& run = c["tool_runs"][0];
    EXPECT_EQ(run["ended"], "exited");
    EXPECT_EQ(run["exit_code"], 1);
    EXPECT_EQ(run["signal"], nullptr);
    EXPECT_EQ(run["argv"][1], "hook-idle");
    EXPECT_NE(run["command_line"].get<std::string>().find(" hook-idle"), std::string::npos);
    const std::string out = "\001\033[31mred\377\376 ]]> <x a=\"1\">&amp; \r\n";
    EXPECT_EQ(stream_bytes(run["stdout"]), out);
    // Each of the two invalid bytes becomes its own U+FFFD, three bytes long, so "text" is four
    // bytes longer than the output. "size" below counts the original bytes.
    EXPECT_EQ(run["stdout"]["text"], "\001\033[31mred\xEF\xBF\xBD\xEF\xBF\xBD ]]> <x "
                                     "a=\"1\">&amp; \r\n");
    EXPECT_EQ(run["stdout"]["size"], out.size());
    EXPECT_EQ(run["stdout"]["cut"], 0);
    EXPECT_EQ(run["stdout"]["line_break_at_end"], true);
    // The length of 20 is needed because the literal holds a NUL; without it the string would end
    // after 14 bytes. NUL is valid UTF-8, so "text" carries it exactly and no "base64" is
    // expected.
    EXPECT_EQ(stream_bytes(run["stderr"]), std::string("second stream \0 nul\n", 20));
    EXPECT_FALSE(run["stderr"].contains("base64"));
    EXPECT_TRUE(stream_bytes(run["stdin"]).find("\"hook_event_name\":\"Stop\"") !=
                std::string::npos);
    bool session_set = false;
    for (const auto& variable : run["environment"]) {
        session_set = session_set || variable["name"] == "VESK_SESSION_ID";
    }
    EXPECT_TRUE(session_set) << run["environment"].dump();
}

TEST_F(workflow, json_results_of_an_interrupted_run_say_what_did_not_run) {
    // One thread, registry order: the chain case fails at deliver, the next one is interrupted
    // in its hook-check, and the rest never start.
    const fs::path file = tmp / "interrupted.json";
    const suite_run r =
        selftest({"--test-threads", "1", "--json", file.string()}, "fails-then-interrupts",
                 {{"INTERRUPT_ONCE_DIR", (tmp / "once").string()}});
    // `remove_all` treats a missing folder as nothing to do, so this works even if the run never
    // created it.
    fs::remove_all(tmp / "once");
    EXPECT_EQ(r.status, exit_interrupted) << r.out;
    EXPECT_EQ(schema_problems(file), "");
    const json document = read_json(file);
    EXPECT_EQ(document["status"], "interrupted");
    // 130 is the shell convention for a process ended by SIGINT: 128 + 2.
    EXPECT_EQ(document["exit_status"], 130);
    EXPECT_EQ(document["interrupted"], true);
    EXPECT_EQ(document["counts"]["failed"], 1);
    // The case that was interrupted midway counts as not run, not as failed: one failure and six
    // not run make seven.
    EXPECT_EQ(document["counts"]["not run"], 6);
    const json* chain = case_named(document, "full_hook_chain_deliver_check_idle");
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ((*chain)["verdict"], "failed");
    EXPECT_EQ((*chain)["tool_runs"][0]["exit_code"], 1);
    const json* next = case_named(document, "hook_check_clears_idle_ready");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ((*next)["verdict"], "not run");
    EXPECT_EQ((*next)["not_run_because"], "interrupted");
}

TEST_F(workflow, json_results_carry_expected_failures_and_unexpected_passes) {
    const fs::path expect = tmp / "expect.txt";
    write_file(expect, "hook_idle_sets_idle_ready  the marker is not written yet\n"
                       "hook_check_clears_idle_ready  believed broken\n");
    const fs::path file = tmp / "expectations.json";
    const suite_run r =
        selftest({"--expect", expect.string(), "--json", file.string()}, "idle-not-marking");
    // Two things fail this run: the unexpected pass, and the two idle cases the file does not
    // list.
    EXPECT_EQ(r.status, exit_failed) << r.out;
    EXPECT_EQ(schema_problems(file), "");
    const json document = read_json(file);
    EXPECT_EQ(document["options"]["expect"], expect.string());
    EXPECT_EQ(document["counts"]["xfail"], 1);
    EXPECT_EQ(document["counts"]["xpass"], 1);
    const json* xfail = case_named(document, "hook_idle_sets_idle_ready");
    ASSERT_NE(xfail, nullptr);
    EXPECT_EQ((*xfail)["verdict"], "xfail");
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((*xfail)["expectation"],
              (json{{"reason", "the marker is not written yet"}, {"line", 1}}));
    EXPECT_FALSE((*xfail)["tool_runs"].empty());
    const json* xpass = case_named(document, "hook_check_clears_idle_ready");
    ASSERT_NE(xpass, nullptr);
    EXPECT_EQ((*xpass)["verdict"], "xpass");
    EXPECT_NE((*xpass)["message"].get<std::string>().find("passes now"), std::string::npos);
}

TEST(results_bytes, heads_cut_on_a_character_and_base64_keeps_every_byte) {
    // With limit 3, "ab" plus the three-byte euro sign would end after the sign's first byte, so
    // the head backs up to 2 bytes. Backing up through bare continuation bytes would leave
    // nothing, so those are cut at the limit itself.
    const struct {
        std::string bytes;
        std::size_t limit;
        std::string head;
    } cuts[] = {
        {"abc", 8, "abc"},
        {"abcdef", 3, "abc"},
        {"ab\xE2\x82\xAC", 3, "ab"},             // the euro sign would be split: left out
        {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"}, // whole
        {"\x82\x82\x82\x82\x82", 2, "\x82\x82"}, // no character to keep whole: cut as it is
        {"a\xFF\xFE", 2, "a\xFF"},
    };
    for (const auto& [bytes, limit, head] : cuts) {
        const byte_head cut = head_of(bytes, limit);
        EXPECT_EQ(cut.bytes, head) << bytes;
        // `size` is that of the whole input: "abcdef" cut to 3 still reports 6.
        EXPECT_EQ(cut.size, bytes.size());
    }
    // The line break is judged on the whole input too: the head here is just "x".
    EXPECT_TRUE(head_of("x\n", 1).line_break_at_end);
    EXPECT_FALSE(head_of("", 1).line_break_at_end);

    // Lengths 0 to 4 cover each padding: none for a multiple of three, "==" for one byte over, "="
    // for two.
    for (const auto& [bytes, text] :
         {std::pair{"", ""}, std::pair{"f", "Zg=="}, std::pair{"fo", "Zm8="},
          std::pair{"foo", "Zm9v"}, std::pair{"foob", "Zm9vYg=="}}) {
        EXPECT_EQ(base64(bytes), text);
    }
    // Every byte value once, with an `int` counter since an `unsigned char` would wrap before
    // reaching 256. 256 is 85 * 3 + 1, so the round trip also goes through "==" padding.
    const std::string all = [] {
        std::string bytes;
        for (int b = 0; b < 256; ++b) {
            bytes += static_cast<char>(b);
        }
        return bytes;
    }();
    EXPECT_EQ(from_base64(base64(all)), all);
}
