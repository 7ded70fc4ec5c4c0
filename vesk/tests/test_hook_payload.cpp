/*
 * Checks how a hook's JSON payload is read and whose session it ends up naming. One table of
 * payloads is run twice, first parsed as whole strings and then read from a pipe in small pieces,
 * and both runs must match the same expected rows. Further tests cover a payload of many MiB, a
 * non-blocking pipe that is still empty when reading starts, and the choice between the payload's
 * session and the environment's. In the pipe tests a thread writes while the test reads, and it is
 * joined before the results are compared.
 */
#include "fd.hpp"
#include "hook_payload.hpp"
#include "test_support.hpp"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using status = vesk::hook_payload::status;
using kind = vesk::json_member::kind;

// What a payload says about one member: absent, a string with this text, or something else.
struct said {
    // Absent is the default, so an empty {} in the tables below means that the payload doesn't
    // have the member or couldn't be read.
    kind type = kind::absent;
    std::string text;
    static said string(std::string t) { return {kind::string, std::move(t)}; }
    static said other() { return {kind::other, {}}; }
    bool operator==(const said&) const = default;
};

// Text is copied only for a string member. Whatever value an absent or non-string member holds is
// left out, so it can't make the comparison fail.
said said_of(const vesk::json_member& m) {
    return {m.type, m.type == kind::string ? m.value : std::string()};
}

struct payload_row {
    const char* name;
    std::string text;
    status state;
    said session;
    said event;
};

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string fffd = "\xef\xbf\xbd";

// Everything a host or a broken pipe may write, and what each says. A lone UTF-16 surrogate
// escape is valid JSON grammar and reads as U+FFFD, wherever it is; a payload that is not JSON
// at all names nothing, however much of it was read before it went wrong.
std::vector<payload_row> payload_rows() {
    return {
        {"nothing", "", status::none, {}, {}},
        {"white space", " \n\t\r", status::none, {}, {}},
        {"session only", R"({"session_id":"s-1"})", status::object, said::string("s-1"), {}},
        {"session and event", R"({"session_id":"s-1","hook_event_name":"Stop"})", status::object,
         said::string("s-1"), said::string("Stop")},
        {"nested members do not count",
         R"({"tool":{"session_id":"inner","hook_event_name":"x"},"session_id":"s-1"})",
         status::object,
         said::string("s-1"),
         {}},
        {"the last of duplicates counts",
         R"({"session_id":"s-0","session_id":"s-1"})",
         status::object,
         said::string("s-1"),
         {}},
        {"escaped member names",
         R"({"session\u005fid":"s-1"})",
         status::object,
         said::string("s-1"),
         {}},
        {"lone high surrogate in the prompt",
         R"({"prompt":"cut \ud83d","session_id":"s-1"})",
         status::object,
         said::string("s-1"),
         {}},
        {"lone low surrogate in a tool input",
         R"({"tool_input":{"x":["\udc80"]},"session_id":"s-1","hook_event_name":"PreToolUse"})",
         status::object, said::string("s-1"), said::string("PreToolUse")},
        {"lone surrogates in the session",
         R"({"session_id":"a\udc80b\ud800"})",
         status::object,
         said::string("a" + fffd + "b" + fffd),
         {}},
        {"a high surrogate before another escape",
         R"({"session_id":"\ud800\n","hook_event_name":"\ud800\ud83d\ude00"})", status::object,
         said::string(fffd + "\n"), said::string(fffd + "\xf0\x9f\x98\x80")},
        {"a pair reads as its character",
         R"({"session_id":"\ud83d\ude00"})",
         status::object,
         said::string("\xf0\x9f\x98\x80"),
         {}},
        {"numbers beyond double range",
         R"({"a":1e999999,"b":-0.5E-400,"session_id":"s-1","c":123456789012345678901234567890})",
         status::object,
         said::string("s-1"),
         {}},
        {"deep nesting",
         R"({"deep":)" + std::string(100000, '[') + std::string(100000, ']') +
             R"(,"session_id":"s-1"})",
         status::object,
         said::string("s-1"),
         {}},
        {"a byte order mark",
         "\xef\xbb\xbf{\"session_id\":\"s-1\"}",
         status::object,
         said::string("s-1"),
         {}},
        {"non-string members", R"({"session_id":null,"hook_event_name":{"a":1}})", status::object,
         said::other(), said::other()},
        {"not JSON", "not json", status::unreadable, {}, {}},
        {"cut short", R"({"session_id":"s-1","prompt":"x)", status::unreadable, {}, {}},
        {"trailing garbage", R"({"session_id":"s-1"} x)", status::unreadable, {}, {}},
        {"a raw byte that is not UTF-8",
         "{\"session_id\":\"s-1\",\"p\":\"\xff\"}",
         status::unreadable,
         {},
         {}},
        {"a NUL", std::string("{\"session_id\":\"s-1\"}\0", 21), status::unreadable, {}, {}},
        {"a raw control character in a string",
         "{\"session_id\":\"s-1\",\"p\":\"a\tb\"}",
         status::unreadable,
         {},
         {}},
        {"UTF-16",
         std::string("\xff\xfe{\0\"\0s\0\"\0:\0\"\0x\0\"\0}\0", 20),
         status::unreadable,
         {},
         {}},
        {"a bad escape", R"({"session_id":"\x41"})", status::unreadable, {}, {}},
        {"a bad \\u escape", R"({"session_id":"\u12"})", status::unreadable, {}, {}},
        {"a leading zero", R"({"n":01,"session_id":"s-1"})", status::unreadable, {}, {}},
        {"a trailing comma", R"({"session_id":"s-1",})", status::unreadable, {}, {}},
        {"two values", R"({"session_id":"s-1"}{})", status::unreadable, {}, {}},
        {"an array", R"(["s-1"])", status::unreadable, {}, {}},
        {"a string", R"("s-1")", status::unreadable, {}, {}},
        {"a number", "42", status::unreadable, {}, {}},
    };
}

// Shared by both table tests, so a payload is held to the same result however it arrives. The
// problem text must be set exactly when the state is unreadable: an empty payload has state none
// and must leave it empty.
void expect_reads(const vesk::hook_payload& p, const payload_row& row) {
    EXPECT_EQ(p.state, row.state);
    EXPECT_EQ(said_of(p.session), row.session);
    EXPECT_EQ(said_of(p.event), row.event);
    EXPECT_EQ(p.problem.empty(), row.state != status::unreadable) << p.problem;
}

TEST(hook_payload, reads_what_each_payload_says) {
    for (const auto& row : payload_rows()) {
        SCOPED_TRACE(row.name);
        expect_reads(vesk::parse_hook_payload(row.text), row);
    }
}

// The payload arrives through a pipe in pieces of any size: a surrogate pair, a UTF-8 sequence,
// a number or a byte order mark split between two reads reads as it would whole.
TEST(hook_payload, reads_the_same_from_a_pipe_whatever_the_pieces) {
    for (const auto& row : payload_rows()) {
        // This leaves out the deep nesting row, whose 200,000 brackets would take as many writes
        // at one byte a piece.
        if (row.text.size() > 4096) {
            continue;
        }
        // Different sizes put the cuts in different places. The three-byte order mark, for
        // example, is split after each byte at size 1, after its second byte at size 2, and
        // arrives in one write at size 3.
        for (const std::size_t piece : {1U, 2U, 3U, 5U, 7U}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            int fds[2];
            ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
            vesk::fd_guard read_end(fds[0]);
            // The write end belongs to the thread's closure and nothing else here closes it, so
            // the reader sees the end of the payload only once the thread is done. Keeping the
            // guard in the test's own scope would leave the read waiting for more. The row is
            // captured by reference, which holds because the thread is joined within the same
            // iteration.
            std::thread writer([&, write_end = vesk::fd_guard(fds[1])] {
                for (std::size_t at = 0; at < row.text.size(); at += piece) {
                    const auto part = std::string_view(row.text).substr(at, piece);
                    // A piece is at most 7 bytes, and a pipe takes so small a write whole, so
                    // there is no short count to handle.
                    if (::write(write_end.get(), part.data(), part.size()) < 0) {
                        return;
                    }
                    // Gives the reader a chance to take this piece before the next is written. A
                    // pipe keeps no boundaries between writes, so one read may still return
                    // several pieces.
                    std::this_thread::yield();
                }
            });
            const auto payload = vesk::read_hook_payload(read_end.get());
            writer.join();
            expect_reads(payload, row);
        }
    }
}

// A prompt of many MiB is read through, never held: the session after it still counts, and a
// member's own text is kept only up to a bound, which no usable session reaches.
TEST(hook_payload, reads_any_size_and_keeps_a_bounded_text) {
    const std::string prompt(8 * 1024 * 1024, 'p');
    // The session comes twice, first as 8 MiB of text and then as "s-1". The short one must win,
    // and nothing of the overlong first value may remain in it.
    const std::string text = R"({"prompt":")" + prompt + R"(","session_id":")" + prompt +
                             R"(","hook_event_name":"Stop","session_id":"s-1"})";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    vesk::fd_guard read_end(fds[0]);
    // The text is far larger than a pipe holds, so writing it from the test's own thread would
    // block before the read began.
    std::thread writer(
        [&, write_end = vesk::fd_guard(fds[1])] { vesk_test::write_all(write_end.get(), text); });
    const auto payload = vesk::read_hook_payload(read_end.get());
    writer.join();
    EXPECT_EQ(payload.state, status::object);
    EXPECT_EQ(said_of(payload.session), said::string("s-1"));
    EXPECT_EQ(said_of(payload.event), said::string("Stop"));

    // 10000 bytes are over the bound, so the value is shortened to at most 4096 and flagged as
    // cut.
    const auto long_session =
        vesk::parse_hook_payload(R"({"session_id":")" + std::string(10000, 's') + "\"}");
    EXPECT_TRUE(long_session.session.cut);
    EXPECT_LE(long_session.session.value.size(), 4096u);
}

// A host may hand over a non-blocking pipe and write the payload a moment later: the hook waits
// for it, as it waits for a slow reader of its output.
TEST(hook_payload, waits_for_a_payload_written_late_to_a_non_blocking_pipe) {
    int fds[2];
    // O_NONBLOCK applies to both ends. The write needs no retry, because its few bytes fit in the
    // empty pipe.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    vesk::fd_guard read_end(fds[0]);
    std::thread writer([write_end = vesk::fd_guard(fds[1])] {
        // The delay lets the reader find the pipe empty while its write end is still open. A read
        // then fails with EAGAIN instead of blocking, and that must not be taken for the end of
        // the payload or for an error.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string_view text = R"({"session_id":"late"})";
        EXPECT_EQ(::write(write_end.get(), text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
    });
    std::optional<vesk::hook_payload> payload;
    // An exception that left the test here would destroy a thread not yet joined, which ends the
    // whole process. It is recorded as a failure instead, so the join below is still reached.
    try {
        payload = vesk::read_hook_payload(read_end.get());
    } catch (const std::system_error& e) {
        ADD_FAILURE() << "the read gave up: " << e.what();
    }
    writer.join();
    // Stops the test when the read threw and left no payload to look into. It comes after the
    // join, since it returns from the function.
    ASSERT_TRUE(payload);
    EXPECT_EQ(said_of(payload->session), said::string("late"));
}

// The environment's session stands in only when the payload has no session_id member: a
// payload that names one the tool cannot use, or that cannot be read at all, names nobody.
TEST(hook_payload, the_subject_is_the_payloads_session_or_nobody) {
    // A null env stands for a variable that isn't set, and an empty session for nobody. The event
    // is always filled in, so event_usable is what tells a fallback for an unusable event from one
    // for a missing event.
    struct row {
        const char* name;
        std::string payload;
        const char* env;
        std::optional<std::string> session;
        std::string event;
        bool event_usable;
        bool warns;
    };
    const row rows[] = {
        {"payload's session wins", R"({"session_id":"p"})", "e", "p", "UserPromptSubmit", true,
         false},
        {"no member: the environment", R"({"hook_event_name":"Stop"})", "e", "e", "Stop", true,
         false},
        {"no payload: the environment", "", "e", "e", "UserPromptSubmit", true, false},
        {"no member, no environment", "{}", nullptr, std::nullopt, "UserPromptSubmit", true, false},
        {"an empty environment is none", "{}", "", std::nullopt, "UserPromptSubmit", true, false},
        {"an unusable environment", "{}", "a\nb", std::nullopt, "UserPromptSubmit", true, true},
        {"unreadable payload", R"({"session_id":"p"} x)", "e", std::nullopt, "UserPromptSubmit",
         true, true},
        {"session null", R"({"session_id":null})", "e", std::nullopt, "UserPromptSubmit", true,
         true},
        {"session a number", R"({"session_id":42})", "e", std::nullopt, "UserPromptSubmit", true,
         true},
        {"session empty", R"({"session_id":""})", "e", std::nullopt, "UserPromptSubmit", true,
         true},
        {"session with a control character", R"({"session_id":"a\u0007"})", "e", std::nullopt,
         "UserPromptSubmit", true, true},
        {"session of 257 bytes", R"({"session_id":")" + std::string(257, 's') + "\"}", "e",
         std::nullopt, "UserPromptSubmit", true, true},
        {"session of 256 bytes", R"({"session_id":")" + std::string(256, 's') + "\"}", "e",
         std::string(256, 's'), "UserPromptSubmit", true, false},
        {"session with a lone surrogate", R"({"session_id":"a\udc80"})", "e", "a" + fffd,
         "UserPromptSubmit", true, false},
        {"event not a string", R"({"session_id":"p","hook_event_name":7})", "e", "p",
         "UserPromptSubmit", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> warnings;
        // Each warning is copied into a string of its own, so the list doesn't depend on how long
        // the viewed text lives.
        const auto subject =
            vesk::subject_of(vesk::parse_hook_payload(r.payload), r.env,
                             [&](std::string_view m) { warnings.emplace_back(m); });
        EXPECT_EQ(subject.session, r.session);
        EXPECT_EQ(subject.event, r.event);
        EXPECT_EQ(subject.event_usable, r.event_usable);
        // Only whether something was warned about is compared, so the wording and number of
        // warnings can change freely.
        EXPECT_EQ(!warnings.empty(), r.warns);
    }
}

} // namespace
