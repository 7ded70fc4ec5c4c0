// Every bad request and every broken file a hook or a delivery may meet, one named row each, run
// on the built vesk: the exit status, the reason on stderr, no message lost (the seeded row is
// either still pending with the sandbox unchanged byte for byte, or was printed and marked
// delivered) and nothing written outside the data home.
#include "e2e_support.hpp"
#include "test_support.hpp"

#include <cctype>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vesk_test::input_source;

// What became of the seeded message after a bad request.
enum class outcome {
    untouched, // refused: no output and not a byte changed in the sandbox
    delivered, // the hook still found the agent and printed it
};

using setup_fn = std::function<void(const fs::path& sandbox, const fs::path& perch)>;

struct bad_input {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> session; // VESK_SESSION_ID
    setup_fn setup;
    int status;
    std::string reason; // expected on stderr; empty means stderr stays empty
    outcome result = outcome::untouched;
    // Run the child as an unprivileged user, so that file permissions bite even when the tests
    // run as root.
    bool unprivileged = false;
    input_source stdin_source = input_source::file;
    // When not 0, the input is a payload for s-2 after a prompt of this many bytes, made only
    // when the row runs.
    std::size_t prompt_bytes = 0;
};

constexpr unsigned nobody = 65534;
const std::string payload = R"({"session_id":"s-2"})";

std::string event(const std::string& name) {
    return R"({"session_id":"s-2","hook_event_name":")" + name + "\"}";
}

// The fixtures, each a way another program, a person or a crash can leave the data home.
namespace setups {

void none(const fs::path&, const fs::path&) {}

// Something the sandbox keeps outside the data home, which no command may read or change.
fs::path outside(const fs::path& sandbox) {
    const auto dir = sandbox / "outside";
    fs::create_directories(dir);
    return dir;
}

void fifo(const fs::path& file) {
    fs::remove(file);
    if (::mkfifo(file.c_str(), 0644) != 0) {
        throw std::runtime_error("cannot create FIFO " + file.string());
    }
}

void corrupt_spool(const fs::path&, const fs::path& perch) {
    vesk_test::write_text(perch / "spool.db", std::string(4096, 'G'));
}

void spool_is_a_directory(const fs::path&, const fs::path& perch) {
    fs::remove(perch / "spool.db");
    fs::create_directory(perch / "spool.db");
}

void remove_data_home(const fs::path& sandbox, const fs::path&) {
    fs::remove_all(sandbox / "home" / ".zop");
}

setup_fn info(std::string text) {
    return [text](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "info.json", text);
    };
}

setup_fn cache(std::string text) {
    return [text](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch.parent_path() / ".session-cache", text);
    };
}

setup_fn inbox_file(std::string name, std::string content) {
    return [name, content](const fs::path&, const fs::path& perch) {
        vesk_test::write_text(perch / "inbox" / name, content);
    };
}

void linked_perch(const fs::path& sandbox, const fs::path& perch) {
    const auto target = outside(sandbox) / "msg-agent";
    vesk_test::write_text(perch / ".idle-ready", "");
    fs::rename(perch, target);
    fs::create_directory_symlink(target, perch);
}

void linked_inbox(const fs::path& sandbox, const fs::path& perch) {
    const auto target = outside(sandbox) / "inbox";
    fs::create_directories(target);
    vesk_test::write_text(target / "100-99999.msg", "__REPLY_TO__:x\nnot for this agent");
    fs::remove_all(perch / "inbox");
    fs::create_directory_symlink(target, perch / "inbox");
}

void linked_spool(const fs::path& sandbox, const fs::path& perch) {
    const auto target = outside(sandbox) / "spool.db";
    fs::rename(perch / "spool.db", target);
    fs::create_symlink(target, perch / "spool.db");
}

void linked_msg(const fs::path& sandbox, const fs::path& perch) {
    const auto target = outside(sandbox) / "secret.txt";
    vesk_test::write_text(target, "__REPLY_TO__:x\nsecret");
    fs::create_symlink(target, perch / "inbox" / "100-99999.msg");
}

setup_fn side_fifo(std::string name) {
    return [name](const fs::path&, const fs::path& perch) { fifo(perch / name); };
}

void fifo_cache(const fs::path&, const fs::path& perch) {
    fifo(perch.parent_path() / ".session-cache");
}

// A perch that sorts before the agent's, so a scan meets it first.
void fifo_info_before(const fs::path&, const fs::path& perch) {
    const auto earlier =
        vesk_test::make_perch(perch.parent_path().parent_path(), "a-agent", "s-other");
    fifo(earlier / "info.json");
}

void fifo_msg(const fs::path&, const fs::path& perch) {
    fifo(perch / "inbox" / "100-99999.msg");
}

// Only the directories are read-only: the files stay the tool's own, as they would be for an
// agent whose perch was locked down after it wrote them.
void read_only_perch(const fs::path& sandbox, const fs::path& perch) {
    if (::geteuid() == 0) {
        for (const char* file : {"spool.db", ".has-messages", "info.json", "ready"}) {
            if (::chown((perch / file).c_str(), nobody, nobody) != 0) {
                throw std::runtime_error("cannot chown " + (perch / file).string());
            }
        }
    }
    // The unprivileged child must be able to reach the perch, just not change it.
    for (auto dir = perch.parent_path(); dir != sandbox.parent_path(); dir = dir.parent_path()) {
        fs::permissions(dir, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    }
    for (const auto& dir : {perch / "inbox", perch}) {
        fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec);
    }
}

} // namespace setups

std::vector<bad_input> bad_inputs() {
    using namespace setups;
    const std::string big(1024 * 1024 + 2, 'x');
    const std::string agent_info = R"({"vesk_id":"msg-agent","session_id":)";
    const std::vector<std::string> deliver = {"deliver", "msg-agent", "x"};
    return {
        {"check unknown session",
         {"hook-check"},
         R"({"session_id":"nobody"})",
         "nobody",
         none,
         0,
         "no agent has session nobody"},
        {"check without a session", {"hook-check"}, "{}", std::nullopt, none, 0, "no session id"},
        {"check empty payload without a session",
         {"hook-check"},
         "",
         std::nullopt,
         none,
         0,
         "no session id"},
        // A payload that cannot be read names nobody: the environment's session is another
        // conversation's, and the event may be one whose output the host drops.
        {"check payload cut short",
         {"hook-check"},
         "{\"session_id\":",
         "s-2",
         none,
         0,
         "payload cannot be read"},
        {"check payload an array", {"hook-check"}, R"(["s-2"])", "s-2", none, 0, "not an object"},
        {"check payload with invalid UTF-8",
         {"hook-check"},
         "{\"session_id\":\"s-2\xff\xfe\"}",
         "s-2",
         none,
         0,
         "payload cannot be read"},
        // A long prompt pasted into the host: the payload is read whatever its size.
        {"check payload of 64 MiB",
         {"hook-check"},
         "",
         std::nullopt,
         none,
         0,
         "",
         outcome::delivered,
         false,
         input_source::file,
         64 * 1024 * 1024},
        {"check on Stop", {"hook-check"}, event("Stop"), "s-2", none, 0, "'Stop'"},
        {"check on an empty event name", {"hook-check"}, event(""), "s-2", none, 0, "''"},
        {"check on PreToolUse",
         {"hook-check"},
         event("PreToolUse"),
         "s-2",
         none,
         0,
         "does not show its context"},
        {"check on SessionStart",
         {"hook-check"},
         event("SessionStart"),
         std::nullopt,
         none,
         0,
         "",
         outcome::delivered},
        {"check with an extra argument", {"hook-check", "extra"}, payload, "s-2", none, 0, "extra"},
        {"idle with an extra argument", {"hook-idle", "extra"}, payload, "s-2", none, 0, "extra"},
        {"check symlinked perch", {"hook-check"}, payload, "s-2", linked_perch, 0, "symbolic link"},
        {"check cache naming a symlinked perch",
         {"hook-check"},
         payload,
         "s-2",
         [](const fs::path& sandbox, const fs::path& perch) {
             cache(R"({"s-2":"msg-agent"})")(sandbox, perch);
             linked_perch(sandbox, perch);
         },
         0,
         "symbolic link"},
        {"idle symlinked perch", {"hook-idle"}, payload, "s-2", linked_perch, 0, "symbolic link"},
        {"check symlinked inbox",
         {"hook-check"},
         payload,
         "s-2",
         linked_inbox,
         0,
         "symbolic link",
         outcome::delivered},
        {"check symlinked inbox file",
         {"hook-check"},
         payload,
         "s-2",
         linked_msg,
         0,
         "not a file",
         outcome::delivered},
        {"check symlinked spool",
         {"hook-check"},
         payload,
         "s-2",
         linked_spool,
         0,
         "refusing to follow the symbolic link"},
        // SQLite would open these to look for a hot journal and wait for a writer for ever.
        {"check journal a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         side_fifo("spool.db-journal"),
         0,
         "spool.db-journal is not a regular file"},
        {"check WAL a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         side_fifo("spool.db-wal"),
         0,
         "spool.db-wal is not a regular file"},
        {"deliver journal a FIFO",
         deliver,
         "hi",
         {},
         side_fifo("spool.db-journal"),
         1,
         "spool.db-journal is not a regular file"},
        {"check session cache a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_cache,
         0,
         "not a regular file",
         outcome::delivered},
        {"check earlier perch's info.json a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_info_before,
         0,
         "not a regular file",
         outcome::delivered},
        {"check inbox file a FIFO",
         {"hook-check"},
         payload,
         "s-2",
         fifo_msg,
         0,
         "not a file",
         outcome::delivered},
        {"check session_id not a string",
         {"hook-check"},
         R"({"session_id":["s-2"]})",
         "s-2",
         none,
         0,
         "session_id is not a string"},
        {"check session_id with a control character",
         {"hook-check"},
         "{\"session_id\":\"s-2\\u0007\"}",
         "s-2",
         none,
         0,
         "not a usable session id"},
        {"check session_id climbing out",
         {"hook-check"},
         R"({"session_id":"../../msg-agent"})",
         std::nullopt,
         none,
         0,
         "no agent has session ../../msg-agent"},
        {"check session_id naming a file",
         {"hook-check"},
         R"({"session_id":"msg-agent/info.json"})",
         std::nullopt,
         none,
         0,
         "no agent has session msg-agent/info.json"},
        {"check corrupt info.json",
         {"hook-check"},
         payload,
         "s-2",
         info("{\"vesk_id\":\"msg-agent\",\"session_id\":\"s-"),
         0,
         "no agent has session s-2"},
        {"check info.json not an object",
         {"hook-check"},
         payload,
         "s-2",
         info(R"(["s-2"])"),
         0,
         "no agent has session s-2"},
        {"check corrupt session cache",
         {"hook-check"},
         payload,
         "s-2",
         cache("{\"s-2\":\"msg-ag"),
         0,
         "ignoring corrupt session cache",
         outcome::delivered},
        {"check session cache of the wrong shape",
         {"hook-check"},
         payload,
         "s-2",
         cache(R"([["s-2","msg-agent"]])"),
         0,
         "ignoring corrupt session cache",
         outcome::delivered},
        {"check session cache naming a path outside",
         {"hook-check"},
         payload,
         "s-2",
         cache(R"({"s-2":"../../.."})"),
         0,
         "",
         outcome::delivered},
        {"check session cache with a forged stamp",
         {"hook-check"},
         payload,
         "s-2",
         cache(R"({"s-2":"../../../outside/1.2.3.4"})"),
         0,
         "",
         outcome::delivered},
        // Only the tool's own claim folder holds claimed files: a user's file whose name ends so
        // is no message, and stays as it is.
        {"check with a user's file named like a claim",
         {"hook-check"},
         payload,
         "s-2",
         inbox_file("notes.msg.claimed", "__REPLY_TO__:x\nthe user's notes"),
         0,
         "",
         outcome::delivered},
        {"check missing data home",
         {"hook-check"},
         payload,
         "s-2",
         remove_data_home,
         0,
         "does not exist"},
        {"idle missing data home",
         {"hook-idle"},
         payload,
         "s-2",
         remove_data_home,
         0,
         "does not exist"},
        {"check corrupt spool", {"hook-check"}, payload, "s-2", corrupt_spool, 0, "spool.db"},
        {"check corrupt spool holds the inbox back",
         {"hook-check"},
         payload,
         "s-2",
         [](const fs::path& sandbox, const fs::path& perch) {
             corrupt_spool(sandbox, perch);
             inbox_file("100-1.msg", "__REPLY_TO__:x\nafter the spool's rows")(sandbox, perch);
         },
         0,
         "nothing handed over"},
        {"check spool a directory",
         {"hook-check"},
         payload,
         "s-2",
         spool_is_a_directory,
         0,
         "spool.db"},
        {"check read-only perch",
         {"hook-check"},
         payload,
         "s-2",
         read_only_perch,
         0,
         "spool.db",
         outcome::untouched,
         true},
        {"deliver read-only perch",
         deliver,
         "hi",
         {},
         read_only_perch,
         1,
         "spool.db",
         outcome::untouched,
         true},
        {"deliver symlinked perch", deliver, "hi", {}, linked_perch, 1, "symbolic link"},
        {"deliver symlinked spool",
         deliver,
         "hi",
         {},
         linked_spool,
         1,
         "refusing to follow the symbolic link"},
        {"deliver empty body", deliver, "", {}, none, 1, "empty"},
        {"deliver body only a line feed", deliver, "\n", {}, none, 1, "empty"},
        {"deliver closed standard input",
         deliver,
         "hi",
         {},
         none,
         1,
         "cannot read standard input",
         outcome::untouched,
         false,
         input_source::closed},
        {"deliver slash in agent",
         {"deliver", "msg-agent/inbox", "x"},
         "hi",
         {},
         none,
         1,
         "invalid agent name"},
        {"deliver parent agent",
         {"deliver", "../escape", "x"},
         "hi",
         {},
         none,
         1,
         "invalid agent name"},
        {"deliver dot-dot agent", {"deliver", "..", "x"}, "hi", {}, none, 1, "invalid agent name"},
        {"deliver hidden agent",
         {"deliver", ".hidden", "x"},
         "hi",
         {},
         none,
         1,
         "invalid agent name"},
        {"deliver missing perch",
         {"deliver", "ghost-agent", "x"},
         "hi",
         {},
         none,
         1,
         "no agent ghost-agent"},
        {"deliver missing data home", deliver, "hi", {}, remove_data_home, 1, "no agent msg-agent"},
        // A registration deliver accepts is one a hook-check can find: messages for any other
        // would pile up unseen.
        {"deliver to an info.json too large to read",
         deliver,
         "hi",
         {},
         info(agent_info + R"("s-2","pad":")" + std::string(1024 * 1024, 'p') + "\"}"),
         1,
         "larger than 1048576 bytes"},
        {"deliver to an info.json without a session",
         deliver,
         "hi",
         {},
         info(R"({"vesk_id":"msg-agent"})"),
         1,
         "no session_id"},
        {"deliver to an info.json whose session is not a string",
         deliver,
         "hi",
         {},
         info(agent_info + "null}"),
         1,
         "session_id is not a string"},
        {"deliver to an info.json whose session has stray bytes",
         deliver,
         "hi",
         {},
         info(agent_info + "\"s-2\xff\"}"),
         1,
         "not valid UTF-8"},
        {"deliver to an info.json that is not JSON",
         deliver,
         "hi",
         {},
         info("{\"vesk_id\":"),
         1,
         "not a JSON object"},
        {"deliver empty sender",
         {"deliver", "msg-agent", ""},
         "hi",
         {},
         none,
         2,
         "sender must not be empty"},
        {"deliver oversized body", deliver, big, {}, none, 1, "larger than 1048576 bytes"},
        {"deliver corrupt spool", deliver, "hi", {}, corrupt_spool, 1, "spool.db"},
        {"deliver spool a directory", deliver, "hi", {}, spool_is_a_directory, 1, "spool.db"},
        {"deliver missing sender",
         {"deliver", "msg-agent"},
         "hi",
         {},
         none,
         2,
         "sender is required"},
        {"unknown command", {"bogus"}, "", {}, none, 2, "unknown command 'bogus'"},
    };
}

// A failing row is named in the report, not dumped as the bytes of its struct.
void PrintTo(const bad_input& row, std::ostream* out) {
    *out << row.name;
}

class bad_input_rows : public ::testing::TestWithParam<bad_input> {};

TEST_P(bad_input_rows, is_refused_with_a_reason_and_loses_nothing) {
    const bad_input& c = GetParam();
    const bool root_user = ::geteuid() == 0;
    // A child run as another user must be able to enter the sandbox; where the temporary
    // directory keeps others out, the sandbox goes below /tmp.
    const bool drop = c.unprivileged && root_user;
    const bool open = drop && !vesk_test::others_can_enter(std::filesystem::temp_directory_path());
    if (drop && open && !vesk_test::others_can_enter("/tmp")) {
        GTEST_SKIP() << "neither the temporary directory nor /tmp lets another user in, so this "
                        "case cannot drop privileges";
    }
    const vesk_test::temp_dir dir = open ? vesk_test::temp_dir("/tmp") : vesk_test::temp_dir();
    if (drop) {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    }
    const vesk_test::sandbox box(dir.path());
    const auto perch = vesk_test::make_perch(box.data, "msg-agent", "s-2");
    vesk_test::seed_row(perch / "spool.db", "friend", "must not be lost");
    vesk_test::write_text(perch / ".has-messages", "");
    c.setup(box.root, perch);
    const auto before = vesk_test::snapshot(box.root, {box.io});
    const auto before_outside = vesk_test::snapshot(box.root, {box.io, box.data});

    std::optional<vesk_test::run_as> user;
    if (drop) {
        user = vesk_test::run_as{nobody, nobody};
    }
    const std::string input = c.prompt_bytes == 0
                                  ? c.input
                                  : R"({"prompt":")" + std::string(c.prompt_bytes, 'p') +
                                        R"(","session_id":"s-2","nested":{"session_id":"x"}})";
    const auto r = vesk_test::run_vesk(box.io, c.args, input, box.env(c.session),
                                       vesk_test::output_sink::file, user, c.stdin_source);
    vesk_test::make_writable(box.home);

    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.reason.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.err.starts_with("vesk: ")) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_EQ(vesk_test::snapshot(box.root, {box.io, box.data}), before_outside);
    if (c.result == outcome::untouched) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(vesk_test::snapshot(box.root, {box.io}), before);
        return;
    }
    EXPECT_EQ(vesk_test::printed_messages(r.out),
              (std::vector<vesk_test::printed_message>{{"friend", "must not be lost"}}))
        << r.out;
    EXPECT_EQ(vesk_test::count_rows(perch / "spool.db", 0), 0);
    EXPECT_FALSE(fs::exists(perch / ".has-messages"));
    // Whatever else was in the inbox is either the message handed over or as it was.
    for (const auto& [path, content] : before) {
        if (path.starts_with("home/.zop/veskery/msg-agent/inbox/") && path.ends_with(".claimed")) {
            EXPECT_EQ(vesk_test::read_text(box.root / path), content) << path;
        }
    }
}

std::string row_name(const ::testing::TestParamInfo<bad_input>& info) {
    std::string name;
    for (const char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(rows, bad_input_rows, ::testing::ValuesIn(bad_inputs()), row_name);

} // namespace
