/*
 * Exercises the spool helpers on real SQLite files, which each test places inside a sandbox home
 * it sets up first. A test fills a file by path, then opens that file over its own connection and
 * reads the rows back, by plain SQL or through the two counting helpers. The home is declared
 * before the connection, so the connection is destroyed first. Failures are expected as
 * std::runtime_error.
 */
#include "support/files.hpp"
#include "support/sandbox.hpp"
#include "support/spool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace hook_chain;

namespace {

// SQLite returns a null pointer for an SQL NULL, from which no std::string may be built. The copy
// also outlives the statement's buffer, which the next step or finalize invalidates.
std::string column_text(sqlite3_stmt* row, int column) {
    const auto* text = sqlite3_column_text(row, column);
    return text ? reinterpret_cast<const char*>(text) : "(null)";
}

} // namespace

TEST(spool, seed_writes_the_one_pending_row) {
    const SandboxHome home = setup_home();
    const auto file = home.path() / "spool.db";
    seed_spool(file);

    const spool_connection db = open_spool(file);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                                 "SELECT id, from_id, body, created_at, ttl_seconds, delivered "
                                 "FROM messages",
                                 -1, &raw, nullptr),
              SQLITE_OK);
    // Finalizes the statement even when a later ASSERT leaves the test early, and does so before
    // db closes.
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> row(raw, sqlite3_finalize);
    ASSERT_EQ(sqlite3_step(row.get()), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(row.get(), 0), 1);
    EXPECT_EQ(column_text(row.get(), 1), "friend");
    EXPECT_EQ(column_text(row.get(), 2), "Hello from integration test");
    // The type is checked as well because sqlite3_column_int64 turns NULL into 0, so the value
    // alone would accept a missing one.
    for (int column : {3, 4, 5}) {
        EXPECT_EQ(sqlite3_column_type(row.get(), column), SQLITE_INTEGER);
        EXPECT_EQ(sqlite3_column_int64(row.get(), column), 0);
    }
    EXPECT_EQ(sqlite3_step(row.get()), SQLITE_DONE);
    EXPECT_EQ(count_pending(db.get()), 1);
    EXPECT_EQ(count_delivered(db.get()), 0);

    // The table is created with exactly the tool's schema text.
    sqlite3_stmt* schema = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT sql FROM sqlite_master WHERE name='messages'",
                                 -1, &schema, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(schema), SQLITE_ROW);
    // SQLite stores the statement without IF NOT EXISTS, so the first 26 characters, the length of
    // "CREATE TABLE IF NOT EXISTS", are swapped for the stored form.
    EXPECT_EQ(column_text(schema, 0), std::string(spool_schema).replace(0, 26, "CREATE TABLE"));
    sqlite3_finalize(schema);
}

TEST(spool, seeding_twice_adds_a_row_and_keeps_the_table) {
    const SandboxHome home = setup_home();
    const auto file = home.path() / "spool.db";
    seed_spool(file);
    {
        // Marking the first row delivered tells the two seedings apart: a recreated table would
        // show no delivered row.
        const spool_connection db = open_spool(file);
        ASSERT_EQ(
            sqlite3_exec(db.get(), "UPDATE messages SET delivered = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
    }
    seed_spool(file);
    const spool_connection db = open_spool(file);
    EXPECT_EQ(count_delivered(db.get()), 1);
    EXPECT_EQ(count_pending(db.get()), 1);
}

TEST(spool, counts_on_an_empty_table_are_zero) {
    const SandboxHome home = setup_home();
    const spool_connection db = open_spool(home.path() / "spool.db");
    const std::string schema(spool_schema);
    ASSERT_EQ(sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(count_pending(db.get()), 0);
    EXPECT_EQ(count_delivered(db.get()), 0);
}

TEST(spool, errors_carry_sqlites_text) {
    const SandboxHome home = setup_home();
    // No table: the count's statement cannot be prepared.
    const spool_connection db = open_spool(home.path() / "empty.db");
    try {
        count_pending(db.get());
        FAIL() << "counting a missing table should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("no such table: messages"), std::string::npos);
    }
    // A file that is not a database.
    write_file(home.path() / "junk.db", std::string(4096, 'j'));
    EXPECT_THROW(seed_spool(home.path() / "junk.db"), std::runtime_error);
    // A directory that does not exist.
    EXPECT_THROW(open_spool(home.path() / "no" / "spool.db"), std::runtime_error);
}
