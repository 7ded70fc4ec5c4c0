// An agent's message spool: the SQLite database <perch>/spool.db with its one `messages` table.
// Owns the connection and its statements (RAII) and the transaction guard; every SQLite failure
// is thrown as spool_error, whose message names the database file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace vesk {

// The table's statement, byte for byte as every writer of a spool creates it.
inline constexpr std::string_view spool_schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

// A drain reads only the pending rows; without this partial index it would read the whole
// history to find them. Kept apart from the table's statement, which must stay as it is.
inline constexpr std::string_view spool_pending_index =
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0";

// The pending rows in id order; its WHERE matches the index's, so SQLite can use it.
inline constexpr std::string_view spool_pending_query =
    "SELECT id, from_id, body, created_at, ttl_seconds FROM messages WHERE delivered = 0 "
    "ORDER BY id";

// Other writers hold the lock only for one insert; five seconds is ample and still bounded.
inline constexpr int spool_busy_timeout_ms = 5000;

class spool_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct spool_row {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;  // seconds since the epoch
    std::int64_t ttl_seconds = 0; // 0 = never expires
    // Read by pending_page: created_at + ttl_seconds lies in the past; such a row is retired
    // unprinted and its text is not read.
    bool expired = false;
};

// One page of the pending rows: the oldest that fit a budget, and how many wait after them.
struct pending_page {
    std::vector<spool_row> rows;
    std::int64_t more = 0;
};

// A page never holds more rows than this, however many expired rows it could retire at once.
inline constexpr std::size_t max_page_rows = 10000;

class spool {
public:
    enum class open_mode {
        // The file must exist; a missing table reads as an empty spool. Nothing is read until
        // the first transaction, which is where a file that is not a database fails.
        existing,
        create, // creates the file and the table when missing
    };

    spool(std::filesystem::path file, open_mode mode);
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;
    ~spool() noexcept;

    const std::filesystem::path& file() const noexcept { return file_; }

    void exec(std::string_view sql);
    // Pending rows (delivered = 0) in id order.
    std::vector<spool_row> pending();
    // The oldest pending rows whose senders and bodies together take at most `budget` bytes
    // (the first row whatever its size), in id order; expired rows (at time `now`, seconds since
    // the epoch) come without text and cost nothing.
    pending_page read_page(std::size_t budget, std::int64_t now);
    // Whether any row is pending.
    bool has_pending();
    void mark_delivered(std::span<const std::int64_t> ids);
    // Creates the pending index when the spool has the table but not the index (a spool another
    // writer created has only the table). Call inside a transaction, which it leaves open.
    // Returns false when it cannot (a read-only file, a full disk): reads stay right without it,
    // only slower. Throws spool_error only if the transaction, ended by SQLite on such a
    // failure, cannot be begun again.
    bool ensure_pending_index();
    // Inserts a pending row and returns its id.
    std::int64_t insert(std::string_view from_id, std::string_view body, std::int64_t created_at,
                        std::int64_t ttl_seconds);

private:
    friend class statement;
    friend class spool_transaction;
    void begin();
    [[noreturn]] void fail(std::string_view what, int rc) const;
    void read_schema();
    bool has_table();
    bool has_pending_index();

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    struct {
        bool table = false;
        bool pending_index = false;
    } schema_;
};

// BEGIN IMMEDIATE on construction, so the writer lock is taken before anything is read and no
// other drain can hand out the same rows; rolls back on destruction unless committed. Beginning
// reads the file's header: a file that is not a database fails here, before anything is read.
class spool_transaction {
public:
    explicit spool_transaction(spool& db);
    spool_transaction(const spool_transaction&) = delete;
    spool_transaction& operator=(const spool_transaction&) = delete;
    ~spool_transaction() noexcept;

    void commit();

private:
    spool& db_;
    bool open_ = true;
};

} // namespace vesk
