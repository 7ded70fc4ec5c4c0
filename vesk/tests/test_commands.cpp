/*
 * Calls hook_check, hook_idle and deliver in-process against an agent directory on disk and checks
 * both what is printed and what is left behind. A typical test seeds spool rows and inbox files,
 * runs a check whose output goes through a pipe, then looks at the rows' delivered flag, the
 * message files and the .has-messages and .idle-ready markers. The fixture registers one agent
 * under session s-2 and collects warnings in a vector, so a test can require silence or an exact
 * report. Between them the tests require that messages stay pending when their output cannot be
 * written or their event shows no context.
 */
#include "commands.hpp"
#include "fd.hpp"
#include "spool.hpp"
#include "test_support.hpp"

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Captures what a hook writes, through a real pipe (the kind of descriptor the host hands over).
class captured_output {
public:
    // Throws on failure because gtest's fatal assertions return from the enclosing function and so
    // cannot be used in a constructor.
    captured_output() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        read_end_ = vesk::fd_guard(fds[0]);
        write_end_ = vesk::fd_guard(fds[1]);
    }
    // The descriptor is only lent: write_end_ still owns it, and it is no longer usable once
    // text() has run.
    int fd() const { return write_end_.get(); }
    // Call once, after the hook has returned. Nothing reads the pipe before this, so the hook's
    // whole output must fit in the pipe's buffer, or its write would block for good.
    std::string text() {
        // Without this close the loop below would never see end of file: read would block while a
        // write end of the pipe is still open.
        write_end_.close();
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(read_end_.get(), buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    vesk::fd_guard read_end_;
    vesk::fd_guard write_end_;
};

class commands : public ::testing::Test {
protected:
    // Members are initialized in the order they are declared, and each path here is built from the
    // one before it, so this order must be kept.
    vesk_test::temp_dir dir;
    std::filesystem::path data = dir.path() / ".zop";
    vesk::data_home home{data};
    std::filesystem::path perch = vesk_test::make_perch(data, "msg-agent", "s-2");
    // Only a path: no database exists until a test seeds a row or delivers. The tests that expect
    // no spool.db to appear depend on that.
    std::filesystem::path spool_file = perch / "spool.db";
    std::vector<std::string> warnings;
    vesk::warn_fn warn = [this](std::string_view m) { warnings.emplace_back(m); };

    // The default payload names the session but no event, which a check treats as a prompt, so by
    // default messages are handed over.
    vesk::hook_request request(std::string payload = R"({"session_id":"s-2"})") const {
        return {home, std::move(payload), std::nullopt};
    }
    // The hook's output as the host reads it: the additionalContext, or "" for no output.
    std::string check_context(const vesk::hook_request& r) {
        captured_output out;
        vesk::hook_check(r, out.fd(), warn);
        const std::string text = out.text();
        if (text.empty()) {
            return "";
        }
        // Catches a missing line feed as well as an early one. For "{}\n" the size is 3 and find
        // gives 2, which matches; with no line feed find gives npos, which does not.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line expected: " << text;
        return nlohmann::json::parse(text).at("hookSpecificOutput").at("additionalContext");
    }
    // The name is relative to the perch and may include a folder, as in "inbox/100-1.msg".
    bool exists(std::string_view name) const { return std::filesystem::exists(perch / name); }
};

TEST_F(commands, check_hands_over_spool_rows_then_inbox_files_and_clears_everything) {
    vesk_test::seed_row(spool_file, "friend", "first");
    vesk_test::seed_row(spool_file, "other", "second");
    // Written before the 100- file on purpose: the expected order can then come only from the file
    // names, not from the order of creation.
    vesk_test::write_text(perch / "inbox" / "200-99999.msg", "__REPLY_TO__:late\nfourth");
    vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:early\nthird");
    vesk_test::write_text(perch / "inbox" / "300-99999.txt", "not a message");
    vesk_test::write_text(perch / ".has-messages", "");
    vesk_test::write_text(perch / ".idle-ready", "");

    // The literals join into one string with no white space between messages. For inbox files, the
    // text after __REPLY_TO__: becomes the sender and the rest after the line feed becomes the
    // body.
    EXPECT_EQ(check_context(request()), "<vesk_messages>"
                                        "<message from=\"friend\">first</message>"
                                        "<message from=\"other\">second</message>"
                                        "<message from=\"early\">third</message>"
                                        "<message from=\"late\">fourth</message>"
                                        "</vesk_messages>");
    // The last argument is the delivered flag. Rows that were handed over stay in the table with
    // the flag set to 1, while inbox files leave the inbox.
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_EQ(vesk_test::count_rows(spool_file, 1), 2);
    EXPECT_FALSE(exists("inbox/100-99999.msg"));
    EXPECT_FALSE(exists("inbox/200-99999.msg"));
    EXPECT_TRUE(exists("inbox/300-99999.txt"));
    EXPECT_FALSE(exists(".has-messages"));
    EXPECT_FALSE(exists(".idle-ready"));
    EXPECT_TRUE(warnings.empty());

    // Drained means drained: a second check has nothing to say.
    EXPECT_EQ(check_context(request()), "");
}

// Captures the output directly because check_context returns only the context and drops the event
// name.
TEST_F(commands, check_uses_the_payloads_event_name) {
    vesk_test::seed_row(spool_file, "friend", "hi");
    captured_output out;
    vesk::hook_check(request(R"({"session_id":"s-2","hook_event_name":"PostToolUse"})"), out.fd(),
                     warn);
    EXPECT_EQ(nlohmann::json::parse(out.text())["hookSpecificOutput"]["hookEventName"],
              "PostToolUse");
}

// Only the events whose context the host shows hand messages over; any other value of
// hook_event_name (another event, or no string at all) prints and consumes nothing. A missing
// member is the prompt. Every check marks the agent busy.
TEST_F(commands, events_that_show_no_context_consume_nothing) {
    struct event_case {
        std::string payload;
        bool hands_over;
    };
    // A member that is present but not a string differs from a missing one: null does not fall
    // back to the prompt. Names are matched with their case, so "userpromptsubmit" is just another
    // event.
    const event_case cases[] = {
        {R"({"session_id":"s-2"})", true},
        {R"({"session_id":"s-2","hook_event_name":"UserPromptSubmit"})", true},
        {R"({"session_id":"s-2","hook_event_name":"SessionStart"})", true},
        {R"({"session_id":"s-2","hook_event_name":"PostToolUse"})", true},
        {R"({"session_id":"s-2","hook_event_name":"PreToolUse"})", false},
        {R"({"session_id":"s-2","hook_event_name":"Stop"})", false},
        {R"({"session_id":"s-2","hook_event_name":"userpromptsubmit"})", false},
        {R"({"session_id":"s-2","hook_event_name":null})", false},
        {R"({"session_id":"s-2","hook_event_name":7})", false},
        {R"({"session_id":"s-2","hook_event_name":{"name":"UserPromptSubmit"}})", false},
        {R"({"session_id":"s-2","hook_event_name":["UserPromptSubmit"]})", false},
        {R"({"session_id":"s-2","hook_event_name":true})", false},
        // The last of duplicate members counts, as in a parsed document.
        {R"({"hook_event_name":null,"session_id":"s-2","hook_event_name":"SessionStart"})", true},
        {R"({"hook_event_name":"SessionStart","session_id":"s-2","hook_event_name":null})", false},
    };
    // Seeded once for all cases. The loop resets its flag instead of adding rows, so the expected
    // pending count is exactly 0 or 1 in each case.
    vesk_test::seed_row(spool_file, "friend", "hi");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        vesk_test::exec_sql(spool_file, "UPDATE messages SET delivered = 0");
        // Written again for each case, since a case that hands over takes the file and the marker
        // away.
        vesk_test::write_text(perch / "inbox" / "100-1.msg", "__REPLY_TO__:x\ninbox");
        vesk_test::write_text(perch / ".has-messages", "");
        vesk_test::write_text(perch / ".idle-ready", "");

        const auto context = check_context(request(c.payload));
        EXPECT_FALSE(exists(".idle-ready"));
        if (c.hands_over) {
            EXPECT_NE(context, "");
            EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
            EXPECT_FALSE(exists("inbox/100-1.msg"));
            EXPECT_FALSE(exists(".has-messages"));
        } else {
            EXPECT_EQ(context, "");
            EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 1);
            EXPECT_TRUE(exists("inbox/100-1.msg"));
            EXPECT_TRUE(exists(".has-messages"));
        }
    }
}

TEST_F(commands, check_with_nothing_waiting_prints_nothing_and_creates_no_spool) {
    vesk_test::write_text(perch / ".idle-ready", "");
    EXPECT_EQ(check_context(request()), "");
    // Looking for messages must not create the database as a side effect.
    EXPECT_FALSE(exists("spool.db"));
    EXPECT_FALSE(exists(".idle-ready"));
}

TEST_F(commands, expired_rows_are_retired_unprinted_and_live_ones_delivered) {
    const std::int64_t now = std::time(nullptr);
    // The last two arguments are the creation time and the lifetime in seconds. This row expired
    // 60 seconds after the epoch. The next is just as old but has lifetime 0, which means it never
    // expires; the third has an hour left from now.
    vesk_test::seed_row(spool_file, "a", "expired", 0, 60);
    vesk_test::seed_row(spool_file, "b", "no ttl", 0, 0);
    vesk_test::seed_row(spool_file, "c", "still fresh", now, 3600);

    EXPECT_EQ(check_context(request()), "<vesk_messages>"
                                        "<message from=\"b\">no ttl</message>"
                                        "<message from=\"c\">still fresh</message>"
                                        "</vesk_messages>");
    // Zero pending rows covers the expired one too: it is retired in the same check that skips it.
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
}

TEST_F(commands, only_expired_rows_print_nothing_but_are_retired) {
    vesk_test::seed_row(spool_file, "a", "expired", 0, 60);
    EXPECT_EQ(check_context(request()), "");
    // Retiring uses the same flag as delivery, so delivered = 1 does not prove that a message was
    // printed.
    EXPECT_EQ(vesk_test::count_rows(spool_file, 1), 1);
}

// A host that cannot take the output must not cost a message.
class failed_write : public commands, public ::testing::WithParamInterface<const char*> {};

TEST_P(failed_write, leaves_every_message_waiting) {
    // By default SIGPIPE would kill the test process at the write to the closed pipe. Ignored, the
    // write fails with EPIPE and the hook can report it. The setting stays in force for the rest
    // of the process.
    std::signal(SIGPIPE, SIG_IGN);
    vesk_test::seed_row(spool_file, "friend", "keep me");
    vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:x\nkeep me too");
    vesk_test::write_text(perch / ".has-messages", "");

    // Declared outside the branches so that the write end outlives the block in which the read end
    // is closed.
    vesk::fd_guard fd;
    // Compared as a string_view because == on two const char pointers would compare addresses, not
    // text.
    if (std::string_view(GetParam()) == "closed pipe") {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        vesk::fd_guard read_end(fds[0]); // closed at once: nobody reads
        fd = vesk::fd_guard(fds[1]);
    } else {
        // Linux's /dev/full opens normally but fails writes with ENOSPC, which stands for a full
        // disk behind the host's output.
        fd = vesk::fd_guard(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
    }
    // A try block instead of EXPECT_THROW, so that the message can be examined. system_error adds
    // the error code's text to what(), hence a search and not an exact comparison.
    try {
        vesk::hook_check(request(), fd.get(), warn);
        ADD_FAILURE() << "expected the write to fail";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write hook output"), std::string::npos)
            << e.what();
    }

    // The row, the file and the marker must all survive, so that a later check can still find and
    // print both messages.
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 1);
    EXPECT_TRUE(exists("inbox/100-99999.msg"));
    EXPECT_TRUE(exists(".has-messages"));
}

INSTANTIATE_TEST_SUITE_P(sinks, failed_write, ::testing::Values("closed pipe", "/dev/full"),
                         [](const auto& param_info) {
                             // gtest allows only letters, digits and underscores in these names,
                             // so neither parameter can serve as its own name. The leading slash
                             // tells the two apart; a third sink would need its own case here.
                             return std::string(param_info.param[0] == '/' ? "dev_full"
                                                                           : "closed_pipe");
                         });

// The spool's rows come before the inbox's files: when the spool cannot be read, handing the
// inbox over alone would put its files ahead of rows that may wait. Nothing goes, and the marker
// stays up.
TEST_F(commands, corrupt_spool_is_reported_and_holds_the_inbox_back_too) {
    // Has no SQLite file header, so it cannot be read as a database. Its content is compared at
    // the end to show that the check neither repaired nor replaced the file.
    const std::string garbage(2048, '\x5a');
    vesk_test::write_text(spool_file, garbage);
    vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:x\nfrom inbox");
    vesk_test::write_text(perch / ".has-messages", "");

    EXPECT_EQ(check_context(request()), "");
    // Fatal, because the next lines index both entries. The first warning names the spool, the
    // second says what followed from it.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("spool.db"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("nothing handed over"), std::string::npos) << warnings[1];
    EXPECT_EQ(vesk_test::read_text(spool_file), garbage);
    EXPECT_TRUE(exists("inbox/100-99999.msg"));
    EXPECT_TRUE(exists(".has-messages"));
}

TEST_F(commands, unknown_session_is_reported_and_touches_nothing) {
    vesk_test::seed_row(spool_file, "friend", "not yours");
    vesk_test::write_text(perch / ".idle-ready", "");
    EXPECT_EQ(check_context(request(R"({"session_id":"someone-else"})")), "");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "no agent has session someone-else");
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 1);
    // With no agent matched there is nobody to mark busy, so the idle marker of msg-agent stays.
    EXPECT_TRUE(exists(".idle-ready"));
    // A failed lookup leaves no cache file behind either.
    EXPECT_FALSE(std::filesystem::exists(home.session_cache()));
}

TEST_F(commands, idle_marks_the_agent_and_leaves_messages_alone) {
    vesk_test::seed_row(spool_file, "friend", "later");
    vesk_test::write_text(perch / "inbox" / "100-99999.msg", "__REPLY_TO__:x\nlater too");
    // hook_idle takes no output descriptor, so there is nothing to capture: its effects are the
    // marker and any warnings.
    vesk::hook_idle(request(R"({"session_id":"s-2","hook_event_name":"Stop"})"), warn);
    EXPECT_TRUE(exists(".idle-ready"));
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 1);
    EXPECT_TRUE(exists("inbox/100-99999.msg"));
}

TEST_F(commands, deliver_queues_the_body_without_its_final_line_feed) {
    // Taken on both sides of the deliveries because the clock may tick between them; created_at
    // has to lie within this range.
    const std::int64_t before = std::time(nullptr);
    // Just one line feed is removed: "two lines\n\n" is stored as "two lines\n". The results 1 and
    // 2 follow the order of delivery into a new spool.
    EXPECT_EQ(vesk::deliver(home, "msg-agent", "test-sender", "two lines\n\n"), 1);
    EXPECT_EQ(vesk::deliver(home, "msg-agent", "test-sender", "no line feed"), 2);
    const std::int64_t after = std::time(nullptr);
    EXPECT_TRUE(exists(".has-messages"));

    vesk::spool db(spool_file, vesk::spool::open_mode::existing, std::chrono::seconds(5));
    auto rows = db.pending();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].from_id, "test-sender");
    EXPECT_EQ(rows[0].body, "two lines\n");
    EXPECT_EQ(rows[1].body, "no line feed");
    const auto created_at = vesk_test::query_int(spool_file, "SELECT created_at FROM messages");
    EXPECT_GE(created_at, before);
    EXPECT_LE(created_at, after);
    // A maximum of 0 shows that deliver sets no lifetime, so these messages do not expire.
    EXPECT_EQ(vesk_test::query_int(spool_file, "SELECT MAX(ttl_seconds) FROM messages"), 0);
}

TEST_F(commands, spools_get_the_pending_index_from_deliver_and_from_check) {
    vesk::deliver(home, "msg-agent", "test-sender", "hello");
    EXPECT_TRUE(vesk_test::has_index(spool_file, "messages_pending"));

    // A spool another writer made has the table only; the drain adds the index as it goes.
    auto other = vesk_test::make_perch(data, "other-agent", "s-3");
    vesk_test::seed_row(other / "spool.db", "friend", "from the old spool");
    // Session s-3 selects other-agent in the same data home; msg-agent's "hello" must not appear
    // in this output.
    EXPECT_EQ(check_context(request(R"({"session_id":"s-3"})")),
              "<vesk_messages><message from=\"friend\">from the old spool</message>"
              "</vesk_messages>");
    EXPECT_TRUE(vesk_test::has_index(other / "spool.db", "messages_pending"));
    EXPECT_EQ(vesk_test::count_rows(other / "spool.db", 1), 1);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(commands, check_drains_a_spool_that_cannot_take_the_index) {
    vesk_test::seed_row(spool_file, "friend", "still delivered");
    // SQLite keeps tables and indexes in one namespace, so this table makes it impossible to
    // create an index called messages_pending. The check has to work without it, and without a
    // warning.
    vesk_test::exec_sql(spool_file, "CREATE TABLE messages_pending (x)");

    EXPECT_EQ(check_context(request()),
              "<vesk_messages><message from=\"friend\">still delivered</message></vesk_messages>");
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 0);
    EXPECT_EQ(vesk_test::count_rows(spool_file, 1), 1);
    EXPECT_FALSE(exists(".has-messages"));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(commands, deliver_caps_the_body_size) {
    // One byte over the cap as passed, yet accepted: the final line feed is dropped before the
    // size counts. The next call has the same length but no line feed to drop, so it is refused.
    EXPECT_NO_THROW(
        vesk::deliver(home, "msg-agent", "s", std::string(vesk::max_body_bytes, 'a') + "\n"));
    EXPECT_THROW(vesk::deliver(home, "msg-agent", "s", std::string(vesk::max_body_bytes + 1, 'a')),
                 std::runtime_error);
    // One row, from the accepted call: the refused body left nothing in the spool.
    EXPECT_EQ(vesk_test::count_rows(spool_file, 0), 1);
}

TEST_F(commands, deliver_refusals_create_nothing) {
    // Each refusal has its own exception type: an empty sender is a usage error, a name that would
    // leave the agents directory is an invalid argument, and an agent that is not registered is a
    // runtime error.
    EXPECT_THROW(vesk::deliver(home, "msg-agent", "", "x"), vesk::usage_error);
    EXPECT_THROW(vesk::deliver(home, "../msg-agent", "s", "x"), std::invalid_argument);
    EXPECT_THROW(vesk::deliver(home, "ghost-agent", "s", "x"), std::runtime_error);
    EXPECT_FALSE(exists("spool.db"));
    EXPECT_FALSE(exists(".has-messages"));
    // Delivering to an unknown agent must not create a directory for it.
    EXPECT_FALSE(std::filesystem::exists(home.agents_dir() / "ghost-agent"));
}

} // namespace
