// Builds and resets the homes `bench/run` times the tool in, in the layout the suite writes.
//
// bench_fixture home DIR AGENTS   a home with AGENTS agents "agent-NNNNN" (sessions
//                                 "bench-session-NNNNN"), every session in the session cache;
//                                 DIR/cache-without-last holds the same cache without the last
//                                 agent's session, to force its first lookup by scan
// bench_fixture history DB ROWS   adds ROWS delivered messages to the spool DB (created if missing)
// bench_fixture pending PERCH [COUNT [BYTES]]
//                                 adds COUNT (1) pending messages to PERCH/spool.db, each BYTES
//                                 long (the usual short body when not given), raises .has-messages
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Replaces whatever the file held. The content must go out in a single write, and a short write
// counts as a failure. Empty content makes an empty file, which is how the marker files are made.
void write_file(const fs::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != std::ssize(content)) {
        throw std::runtime_error("cannot write " + file.string());
    }
    ::close(fd);
}

// Zero padding makes text order equal number order up to 99999: 7 gives "agent-00007" and 12 gives
// "agent-00012". A larger number is not cut, it just takes more digits.
std::string numbered(const char* prefix, long i) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%s%05ld", prefix, i);
    return buffer;
}

// Builds both cache texts in the same pass as the perches, so the sessions in them match the
// info.json files. With no agents both caches come out as "{}".
void make_home(const fs::path& home, long agents) {
    fs::create_directories(home / ".claude");
    write_file(home / ".claude" / "settings.json",
               R"({"env":{"VESK":"vesk","LIVE":"vesk live"},"hooks":{}})");
    write_file(home / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
    const fs::path agents_dir = home / ".zop" / "veskery";
    std::string cache = "{", cache_without_last = "{";
    for (long i = 0; i < agents; ++i) {
        const std::string agent = numbered("agent-", i), session = numbered("bench-session-", i);
        const fs::path perch = agents_dir / agent;
        fs::create_directories(perch / "inbox");
        // The pid is this program's own, so all agents of a home carry the same one.
        write_file(perch / "info.json", R"({"vesk_id":")" + agent +
                                            R"(","started":"12:00:00 PDT","mode":"listen","pid":)" +
                                            std::to_string(::getpid()) + R"(,"session_id":")" +
                                            session + R"(","state":"listener"})");
        write_file(perch / "ready", "");
        // Names and sessions share their order, so the cache text is already sorted by key.
        std::string entry = i > 0 ? "," : "";
        // The comma leads its entry instead of following it, so the text is valid JSON after any
        // number of entries and the last can be left out without a trace. With two agents, `cache`
        // holds 00000 and 00001 and `cache_without_last` holds 00000 alone.
        entry.append("\"").append(session).append("\":\"").append(agent).append("\"");
        cache += entry;
        if (i + 1 < agents) {
            cache_without_last += entry;
        }
    }
    write_file(agents_dir / ".session-cache", cache + "}");
    write_file(home / "cache-without-last", cache_without_last + "}");
}

// Owns one connection, closed by the destructor; copying is deleted because two owners would close
// the same handle. The constructor makes sure the table exists, so insert can rely on it.
struct fixture_db {
    sqlite3* db = nullptr;
    explicit fixture_db(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        // Waits up to 5000 ms for a lock held by another connection before a statement fails as
        // busy.
        sqlite3_busy_timeout(db, 5000);
        // An existing table is kept with its rows, so repeated runs add to the spool.
        // AUTOINCREMENT makes later rows get higher ids.
        exec("CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
             "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
             "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)");
    }
    ~fixture_db() { sqlite3_close(db); }
    fixture_db(const fixture_db&) = delete;
    fixture_db& operator=(const fixture_db&) = delete;

    // Suits statements without parameters or wanted results: any rows are dropped.
    void exec(const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
        }
    }
    // All rows go into one transaction, so a large history costs one commit instead of one for
    // each row, and other connections see all of the rows or none.
    void insert(long count, int delivered, long bytes = 0) {
        exec("BEGIN");
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                           "delivered) VALUES (?1, ?2, ?3, 0, ?4)",
                           -1, &statement, nullptr);
        const auto now = static_cast<sqlite3_int64>(std::time(nullptr));
        for (long i = 0; i < count; ++i) {
            std::string body = "Message " + std::to_string(i) +
                               ": the build on main is green again; the flaky cache test "
                               "was a race in the fixture, fixed in the last commit.";
            if (bytes > 0) {
                // Cuts as well as pads: 10 bytes leave "Message 0:", while 1000 keep the whole
                // sentence and fill up with dots.
                body.resize(static_cast<std::size_t>(bytes), '.');
            }
            // The literal outlives the statement, so SQLite may keep the pointer; `body` is
            // rebuilt for each row, so SQLite is told to copy it.
            sqlite3_bind_text(statement, 1, "friend-agent", -1, SQLITE_STATIC);
            sqlite3_bind_text(statement, 2, body.c_str(), -1, SQLITE_TRANSIENT);
            // Times rise with the ids, one second apart, and end just before now: for 3 rows at
            // time 1000 they are 997, 998 and 999.
            sqlite3_bind_int64(statement, 3, now - count + i);
            sqlite3_bind_int(statement, 4, delivered);
            if (sqlite3_step(statement) != SQLITE_DONE) {
                throw std::runtime_error(std::string("cannot insert: ") + sqlite3_errmsg(db));
            }
            // A stepped statement must be reset before it can take new bindings.
            sqlite3_reset(statement);
        }
        sqlite3_finalize(statement);
        exec("COMMIT");
    }
};

} // namespace

int main(int argc, char** argv) {
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "home" && argc == 4) {
            make_home(argv[2], std::atol(argv[3]));
        } else if (command == "history" && argc == 4) {
            // The temporary connection closes at the end of this statement. The 1 stores the rows
            // as delivered.
            fixture_db(argv[2]).insert(std::atol(argv[3]), 1);
        } else if (command == "pending" && argc >= 3 && argc <= 5) {
            // The rows are committed and the connection closed before the marker is written below,
            // so whoever sees the marker finds the messages already there.
            fixture_db(fs::path(argv[2]) / "spool.db")
                .insert(argc > 3 ? std::atol(argv[3]) : 1, 0, argc > 4 ? std::atol(argv[4]) : 0);
            write_file(fs::path(argv[2]) / ".has-messages", "");
        } else {
            std::fprintf(stderr, "usage: bench_fixture home DIR AGENTS | history DB ROWS | "
                                 "pending PERCH [COUNT [BYTES]]\n");
            // Status 2 stands for wrong usage, 1 for work that failed.
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fixture: %s\n", e.what());
        return 1;
    }
    return 0;
}
