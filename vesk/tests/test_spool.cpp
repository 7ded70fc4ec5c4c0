#include "spool.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <vector>

namespace {

std::string stored_schema(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'messages'", -1, &stmt,
                       nullptr);
    std::string sql;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return sql;
}

class spool_db : public ::testing::Test {
protected:
    vesk_test::temp_dir dir;
    std::filesystem::path file = dir.path() / "spool.db";
    const std::chrono::milliseconds wait{5000};
};

TEST_F(spool_db, create_uses_the_shared_schema_text) {
    { vesk::spool db(file, vesk::spool::open_mode::create, wait); }
    // SQLite stores the statement without "IF NOT EXISTS"; everything else must match.
    std::string expected(vesk::spool_schema);
    expected.replace(expected.find("IF NOT EXISTS "), 14, "");
    EXPECT_EQ(stored_schema(file), expected);
}

TEST_F(spool_db, existing_mode_never_creates_the_file) {
    try {
        vesk::spool db(file, vesk::spool::open_mode::existing, wait);
        FAIL() << "expected spool_error";
    } catch (const vesk::spool_error& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Opening an existing spool reads nothing (a check's first transaction is its first read); the
// transaction is where a file that is not a database fails, before any row is read.
TEST_F(spool_db, a_file_that_is_not_a_database_fails_at_the_first_transaction_and_is_left_alone) {
    const std::string garbage(4096, 'x');
    vesk_test::write_text(file, garbage);
    // A reading transaction takes no lock at BEGIN: it must make its first read all the same.
    for (const auto kind :
         {vesk::spool_transaction::kind::writing, vesk::spool_transaction::kind::reading}) {
        try {
            vesk::spool db(file, vesk::spool::open_mode::existing, wait);
            vesk::spool_transaction transaction(db, kind);
            ADD_FAILURE() << "expected spool_error";
        } catch (const vesk::spool_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cannot open " + file.string()), std::string::npos) << what;
            EXPECT_NE(what.find("not a database"), std::string::npos) << what;
        }
    }
    EXPECT_EQ(vesk_test::read_text(file), garbage);
}

TEST_F(spool_db, database_without_the_table_reads_as_empty) {
    vesk_test::write_text(file, "");
    vesk::spool db(file, vesk::spool::open_mode::existing, wait);
    EXPECT_TRUE(db.pending().empty());
}

TEST_F(spool_db, pending_rows_come_back_in_id_order_with_their_bytes_intact) {
    const std::string odd_body("nul\0inside \xe2\x9c\x93", 15);
    vesk_test::seed_row(file, "a", "first", 10, 0);
    vesk_test::seed_row(file, "b", odd_body, 20, 30);
    vesk::spool db(file, vesk::spool::open_mode::existing, wait);
    auto rows = db.pending();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].from_id, "a");
    EXPECT_EQ(rows[0].body, "first");
    EXPECT_EQ(rows[1].id, 2);
    EXPECT_EQ(rows[1].body, odd_body);
}

// A page takes live rows in id order up to the budget (the first whatever its size), never
// counts expired rows against the budget or the row limit, leaves out the rows it is told to
// skip, and copies no more of a text than asked while saying how long it is.
TEST_F(spool_db, a_page_takes_live_rows_and_only_notes_expired_ones) {
    const std::int64_t now = 1'000'000;
    vesk_test::seed_row(file, "a", "expired", now - 100, 10);
    vesk_test::seed_row(file, "b", std::string(50, 'b'));         // 2
    vesk_test::seed_row(file, "c", "skipped: handed over");       // 3
    vesk_test::seed_row(file, "d", "expired too", now - 100, 10); // 4
    vesk_test::seed_row(file, "e", std::string(50, 'e'));         // 5
    vesk_test::seed_row(file, "f", "fresh", now, 10);             // 6
    vesk::spool db(file, vesk::spool::open_mode::existing, wait);
    vesk::spool_transaction reading(db, vesk::spool_transaction::kind::reading);
    const std::vector<std::int64_t> skip = {3};

    auto page = db.read_page(60, now, skip, 20);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].id, 2);
    EXPECT_EQ(page.rows[0].body, std::string(20, 'b'));
    EXPECT_EQ(page.rows[0].body_size, 50u);
    EXPECT_EQ(page.more, 2); // 5 and 6; the expired 4 is not waiting
    EXPECT_EQ(page.expired, 2u);
    EXPECT_EQ(page.last_seen, 5);

    page = db.read_page(1000, now, skip, 1000);
    ASSERT_EQ(page.rows.size(), 3u);
    EXPECT_EQ(page.rows[2].body, "fresh");
    EXPECT_EQ(page.more, 0);
    EXPECT_EQ(page.expired, 2u);
}

TEST_F(spool_db, uncommitted_transaction_rolls_back) {
    vesk_test::seed_row(file, "a", "kept");
    {
        vesk::spool db(file, vesk::spool::open_mode::existing, wait);
        vesk::spool_transaction transaction(db);
        const std::vector<std::int64_t> ids = {1};
        db.mark_delivered(ids);
    }
    EXPECT_EQ(vesk_test::count_rows(file, 0), 1);

    {
        vesk::spool db(file, vesk::spool::open_mode::existing, wait);
        vesk::spool_transaction transaction(db);
        const std::vector<std::int64_t> ids = {1};
        db.mark_delivered(ids);
        transaction.commit();
    }
    EXPECT_EQ(vesk_test::count_rows(file, 1), 1);
}

TEST_F(spool_db, pending_index_lets_the_drain_skip_the_delivered_rows) {
    // Seeded the way another writer makes a spool: the table alone.
    vesk_test::seed_row(file, "a", "pending");
    const std::string query(vesk::spool_pending_query);
    EXPECT_EQ(vesk_test::query_plan(file, query).find("messages_pending"), std::string::npos);

    {
        vesk::spool db(file, vesk::spool::open_mode::existing, wait);
        vesk::spool_transaction transaction(db);
        EXPECT_TRUE(db.ensure_pending_index());
        transaction.commit();
    }
    const auto plan = vesk_test::query_plan(file, query);
    EXPECT_NE(plan.find("USING INDEX messages_pending"), std::string::npos) << plan;
    // In id order straight from the index, with no sorting step.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    // The table's own statement is untouched.
    std::string expected(vesk::spool_schema);
    expected.replace(expected.find("IF NOT EXISTS "), 14, "");
    EXPECT_EQ(stored_schema(file), expected);
    EXPECT_EQ(vesk::spool(file, vesk::spool::open_mode::existing, wait).pending().size(), 1u);
}

TEST_F(spool_db, pending_index_that_cannot_be_created_leaves_the_transaction_working) {
    vesk_test::seed_row(file, "a", "kept");
    // Its name is taken, so CREATE INDEX fails inside the drain's transaction.
    vesk_test::exec_sql(file, "CREATE TABLE messages_pending (x)");
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "rolled back");
        vesk::spool db(file, vesk::spool::open_mode::existing, wait);
        vesk::spool_transaction transaction(db);
        EXPECT_FALSE(db.ensure_pending_index());
        auto rows = db.pending();
        ASSERT_EQ(rows.size(), 1u);
        const std::vector<std::int64_t> ids = {rows[0].id};
        db.mark_delivered(ids);
        if (commit) {
            transaction.commit();
        }
        // Still one transaction: nothing was committed behind its back.
        EXPECT_EQ(vesk_test::count_rows(file, 1), commit ? 1 : 0);
    }
}

} // namespace
