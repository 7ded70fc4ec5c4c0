/*
 * Seeds and reads a SQLite message queue for test cases. The seeders open their own connection,
 * create the table, insert through one prepared statement and then record what they stored, so a
 * failed seeding records nothing. The readers instead borrow the caller's connection and leave it
 * open. Connections and statements are held by owning pointers, so the exceptions that report
 * SQLite errors also release both.
 */
#include "spool.hpp"

#include "journal.hpp"

#include <sqlite3.h>
#include <stdexcept>
#include <string>

namespace hook_chain {
namespace {

// Builds the message before unwinding closes `db`, whose error text would go with it. A null `db`
// is what a failed open leaves when SQLite cannot allocate a handle.
[[noreturn]] void fail_sqlite(sqlite3* db, const std::string& what) {
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

struct statement_closer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using prepared_statement = std::unique_ptr<sqlite3_stmt, statement_closer>;

// Passes the length because a view need not end in NUL. Only the first statement in `sql` is
// compiled, as the tail is not asked for.
prepared_statement prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        fail_sqlite(db, "cannot prepare \"" + std::string(sql) + "\"");
    }
    return prepared_statement(raw);
}

std::int64_t count(sqlite3* db, std::string_view sql) {
    prepared_statement statement = prepare(db, sql);
    if (sqlite3_step(statement.get()) != SQLITE_ROW) {
        fail_sqlite(db, "no result row for \"" + std::string(sql) + "\"");
    }
    // sqlite3_column_int64 converts silently, turning NULL or non-numeric text into 0, so the type
    // is checked first.
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_INTEGER) {
        throw std::runtime_error("count is not an integer: " + std::string(sql));
    }
    return sqlite3_column_int64(statement.get(), 0);
}

} // namespace

// With close_v2, a connection that still has statements stays alive until the last is finalized.
// The seeders declare `insert` after `db`, so it is destroyed first and the close is immediate.
void spool_closer::operator()(sqlite3* db) const noexcept {
    sqlite3_close_v2(db);
}

spool_connection open_spool(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int status = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Owned before the status is checked, since a failed open usually still returns a handle that
    // must be closed.
    spool_connection db(raw);
    if (status != SQLITE_OK) {
        fail_sqlite(raw, "cannot open " + file.string());
    }
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

void seed_spool(const std::filesystem::path& file) {
    spool_connection db = open_spool(file);
    const std::string schema(spool_schema);
    if (sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail_sqlite(db.get(), "cannot create the messages table in " + file.string());
    }
    prepared_statement insert =
        prepare(db.get(), "INSERT INTO messages (from_id, body, created_at, "
                          "ttl_seconds) VALUES (?1, ?2, ?3, ?4)");
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which suits literals; -1 means
    // up to the NUL.
    sqlite3_bind_text(insert.get(), 1, "friend", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert.get(), 2, "Hello from integration test", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert.get(), 3, 0);
    sqlite3_bind_int64(insert.get(), 4, 0);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
        fail_sqlite(db.get(), "cannot insert the pending message into " + file.string());
    }
    // The insert does not name `delivered`; the 0 reported here is the schema's default.
    record_fixture(
        file.filename().string() + " row " + std::to_string(sqlite3_last_insert_rowid(db.get())) +
        ": from " + fixture_quoted("friend") + " body " +
        fixture_quoted("Hello from integration test") + " created_at 0 ttl 0 delivered 0");
}

void seed_spool_rows(const std::filesystem::path& file, std::string_view sender,
                     const std::vector<std::string>& bodies) {
    spool_connection db = open_spool(file);
    // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at
    // the first insert. If a later step throws, closing the connection rolls everything back: with
    // bodies "a" and "b", a failure on "b" drops "a" too.
    const std::string schema = "BEGIN IMMEDIATE; " + std::string(spool_schema) + ";";
    if (sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail_sqlite(db.get(), "cannot create the messages table in " + file.string());
    }
    prepared_statement insert =
        prepare(db.get(), "INSERT INTO messages (from_id, body, created_at, "
                          "ttl_seconds) VALUES (?1, ?2, 0, 0)");
    for (const std::string& body : bodies) {
        sqlite3_bind_text(insert.get(), 1, sender.data(), static_cast<int>(sender.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_text(insert.get(), 2, body.data(), static_cast<int>(body.size()),
                          SQLITE_TRANSIENT);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            fail_sqlite(db.get(), "cannot insert a pending message into " + file.string());
        }
        // A statement that has been stepped refuses new bindings until it is reset.
        sqlite3_reset(insert.get());
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail_sqlite(db.get(), "cannot commit the messages seeded into " + file.string());
    }
    // An empty `bodies` still creates the table, and front() must not be called on it.
    record_fixture(file.filename().string() + ": " + std::to_string(bodies.size()) +
                   " pending rows from " + fixture_quoted(sender) + ", the first " +
                   fixture_quoted(bodies.empty() ? std::string() : bodies.front()));
}

std::vector<spool_row> read_spool_rows(sqlite3* db) {
    prepared_statement statement =
        prepare(db, "SELECT id, from_id, body, delivered FROM messages ORDER BY id");
    std::vector<spool_row> rows;
    // Fetches the pointer before the size, the order SQLite advises, and copies at once because
    // the next step invalidates it. The explicit length keeps embedded NULs; a null pointer
    // becomes an empty string.
    const auto text = [&](int column) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement.get(), column));
        return std::string(bytes == nullptr ? "" : bytes,
                           static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column)));
    };
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        rows.push_back({sqlite3_column_int64(statement.get(), 0), text(1), text(2),
                        sqlite3_column_int64(statement.get(), 3)});
    }
    // The loop also ends on errors such as a busy database; without this check a partial list
    // would pass as complete.
    if (step != SQLITE_DONE) {
        fail_sqlite(db, "cannot read the messages table");
    }
    return rows;
}

// Matches exactly 1, as count_pending matches exactly 0; a row with `delivered` 2 is in neither
// count.
std::int64_t count_delivered(sqlite3* db) {
    return count(db, "SELECT COUNT(*) FROM messages WHERE delivered = 1");
}

std::int64_t count_pending(sqlite3* db) {
    return count(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0");
}

} // namespace hook_chain
