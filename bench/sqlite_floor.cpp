// The floor of a hook-check with one message waiting: what any drain of an SQLite spool must do
// and nothing else. Opens the spool, reads the oldest pending row, writes its body to standard
// output, marks it delivered and commits, with SQLite's defaults (rollback journal, synchronous
// FULL), the journal mode and durability vesk uses. Linked like vesk, so start-up costs alike.
//
// bench_sqlite_floor SPOOL    exit 0 when a row was read, marked and committed, 1 otherwise
#include <cstdio>
#include <sqlite3.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_sqlite_floor SPOOL\n");
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "bench_sqlite_floor: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* update = nullptr;
    bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "SELECT id, body FROM messages WHERE delivered = 0 ORDER BY id "
                                 "LIMIT 1",
                                 -1, &select, nullptr) == SQLITE_OK &&
              sqlite3_step(select) == SQLITE_ROW;
    if (ok) {
        const auto* body = sqlite3_column_text(select, 1);
        std::fwrite(body, 1, static_cast<std::size_t>(sqlite3_column_bytes(select, 1)), stdout);
        std::fflush(stdout);
        ok = sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &update,
                                nullptr) == SQLITE_OK &&
             sqlite3_bind_int64(update, 1, sqlite3_column_int64(select, 0)) == SQLITE_OK &&
             sqlite3_step(update) == SQLITE_DONE &&
             sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) {
        std::fprintf(stderr, "bench_sqlite_floor: %s\n", sqlite3_errmsg(db));
    }
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    sqlite3_close(db);
    return ok ? 0 : 1;
}
