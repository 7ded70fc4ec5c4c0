/*
 * Gives tests throwaway directories, plain file access and direct SQLite access to a spool. Each
 * database helper opens its own connection and closes it before returning, so the helpers share
 * nothing but the file on disk. The two seeding functions create the messages table when it is
 * absent; counting needs it to exist already. SQLite result codes go through one checker that
 * turns failures into exceptions.
 */
#include "test_support.hpp"

#include <fstream>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace vesk_test {
namespace {

// IF NOT EXISTS lets the seeding helpers run this on each call without touching rows already
// there. Inserts that leave out delivered get 0, which makes the row pending.
constexpr const char* schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

// Owns one connection for the length of a helper, so a throwing check still closes it. Opening a
// missing file creates an empty database, so counting rows there fails on the absent table instead
// of returning 0.
struct db_handle {
    sqlite3* db = nullptr;
    explicit db_handle(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
            // The message must be copied before the close, which frees the handle that holds it.
            // The destructor does not run when a constructor throws, hence the explicit close.
            std::string message = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error("cannot open " + file.string() + ": " + message);
        }
    }
    ~db_handle() { sqlite3_close(db); }
    // DONE and ROW are normal results of a step, so they pass along with OK.
    void check(int rc) const {
        if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
            throw std::runtime_error(sqlite3_errmsg(db));
        }
    }
};

} // namespace

temp_dir::temp_dir() : temp_dir(std::filesystem::temp_directory_path()) {}

temp_dir::temp_dir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "vesk-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer ending in a
    // NUL, not the string's const data.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("cannot create temporary directory");
    }
    path_ = name.data();
}

temp_dir::~temp_dir() noexcept {
    // The error_code overload reports failure without throwing, since an exception leaving this
    // noexcept destructor would end the test process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing here brings out buffered write errors, which the stream's destructor would swallow.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) {
            return;
        }
        // A pipe may accept only part of the data: if 4 of 10 bytes are taken, the next pass
        // offers the remaining 6.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    std::ostringstream text;
    // An empty file sets the failbit on this string stream, but str() still returns an empty
    // string.
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path make_perch(const std::filesystem::path& data_home, std::string_view agent,
                                 std::string_view session) {
    auto perch = data_home / "veskery" / agent;
    std::filesystem::create_directories(perch / "inbox");
    // Both names are pasted in without JSON escaping, so they must not contain quotes, backslashes
    // or control characters.
    write_text(perch / "info.json", "{\"vesk_id\":\"" + std::string(agent) +
                                        "\",\"started\":\"12:00:00 PDT\",\"mode\":\"listen\","
                                        "\"pid\":1,\"session_id\":\"" +
                                        std::string(session) + "\",\"state\":\"listener\"}");
    write_text(perch / "ready", "");
    return perch;
}

std::int64_t seed_row(const std::filesystem::path& spool_file, std::string_view from,
                      std::string_view body, std::int64_t created_at, std::int64_t ttl_seconds) {
    db_handle h(spool_file);
    h.check(sqlite3_exec(h.db, schema, nullptr, nullptr, nullptr));
    sqlite3_stmt* stmt = nullptr;
    h.check(sqlite3_prepare_v2(h.db,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                               "VALUES (?1, ?2, ?3, ?4)",
                               -1, &stmt, nullptr));
    sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, created_at);
    sqlite3_bind_int64(stmt, 4, ttl_seconds);
    int rc = sqlite3_step(stmt);
    // Finalizing comes before the check because the check may throw, and sqlite3_close refuses to
    // close a connection that still has a live statement.
    sqlite3_finalize(stmt);
    h.check(rc);
    return sqlite3_last_insert_rowid(h.db);
}

void seed_rows(const std::filesystem::path& spool_file, std::string_view from,
               const std::vector<std::string>& bodies) {
    db_handle h(spool_file);
    sqlite3_busy_timeout(h.db, 5000);
    h.check(sqlite3_exec(h.db, schema, nullptr, nullptr, nullptr));
    // Takes the write lock up front, waiting up to 5000 ms for another writer. If an insert fails
    // later, the exception closes the connection before COMMIT and SQLite rolls back the whole
    // batch.
    h.check(sqlite3_exec(h.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    sqlite3_stmt* stmt = nullptr;
    h.check(sqlite3_prepare_v2(h.db,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                               "VALUES (?1, ?2, 0, 0)",
                               -1, &stmt, nullptr));
    // With no bodies the loop never sets rc, so this start value passes the check and an empty
    // transaction is committed.
    int rc = SQLITE_DONE;
    for (const auto& body : bodies) {
        sqlite3_bind_text(stmt, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        // Parameters cannot be bound again until the statement is reset. The step's result is
        // already in rc, so the reset does not hide a failure.
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) {
            break;
        }
    }
    sqlite3_finalize(stmt);
    h.check(rc);
    h.check(sqlite3_exec(h.db, "COMMIT", nullptr, nullptr, nullptr));
}

std::int64_t count_rows(const std::filesystem::path& spool_file, int delivered) {
    return query_int(spool_file, "SELECT COUNT(*) FROM messages WHERE delivered = " +
                                     std::to_string(delivered));
}

std::int64_t query_int(const std::filesystem::path& spool_file, const std::string& sql) {
    db_handle h(spool_file);
    sqlite3_busy_timeout(h.db, 5000);
    sqlite3_stmt* stmt = nullptr;
    h.check(sqlite3_prepare_v2(h.db, sql.c_str(), -1, &stmt, nullptr));
    int rc = sqlite3_step(stmt);
    // A query that succeeds without giving a row returns -1; a failed step also sets -1 but throws
    // at the check below.
    std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    h.check(rc);
    return value;
}

void exec_sql(const std::filesystem::path& spool_file, const std::string& sql) {
    db_handle h(spool_file);
    h.check(sqlite3_exec(h.db, sql.c_str(), nullptr, nullptr, nullptr));
}

std::string query_plan(const std::filesystem::path& spool_file, const std::string& sql) {
    db_handle h(spool_file);
    sqlite3_stmt* stmt = nullptr;
    h.check(sqlite3_prepare_v2(h.db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &stmt, nullptr));
    std::string plan;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN output holds the readable detail text.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
        plan += '\n';
    }
    sqlite3_finalize(stmt);
    h.check(rc);
    return plan;
}

bool has_index(const std::filesystem::path& spool_file, std::string_view name) {
    db_handle h(spool_file);
    sqlite3_stmt* stmt = nullptr;
    h.check(sqlite3_prepare_v2(h.db,
                               "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1", -1,
                               &stmt, nullptr));
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    // Checked before comparing, so a failed lookup throws rather than passing for a missing index.
    h.check(rc);
    return rc == SQLITE_ROW;
}

} // namespace vesk_test
