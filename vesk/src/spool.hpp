// An agent's message spool: the SQLite database <perch>/spool.db with its one `messages` table.
// Owns the connection and its statements (RAII) and the transaction guard; every SQLite failure
// is thrown as spool_error, whose message names the database file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace vesk {

class statement;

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

class spool_error : public std::runtime_error {
public:
    explicit spool_error(const std::string& what, int code = 0)
        : std::runtime_error(what), code_(code) {}
    // SQLite's (extended) result code, 0 when the failure was not SQLite's.
    int code() const noexcept { return code_; }
    // The file system had no room for what was to be written.
    bool disk_full() const noexcept { return (code_ & 0xff) == 13; } // SQLITE_FULL

private:
    int code_;
};

struct spool_row {
    std::int64_t id = 0;
    std::string from_id;       // at most the page's copy limit of it
    std::string body;          // at most the page's copy limit of it
    std::size_t from_size = 0; // the whole sender's size in bytes
    std::size_t body_size = 0; // the whole body's size in bytes
};

// One page of the pending rows: the oldest live ones that fit a budget, how many live ones wait
// after them, and how many expired ones were met before the page ended (created_at +
// ttl_seconds in the past; they are retired unprinted and their text is never read).
struct pending_page {
    std::vector<spool_row> rows;
    std::int64_t more = 0;
    std::size_t expired = 0;
    std::int64_t last_seen = 0; // the highest id the page looked at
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

    // Waits up to `wait` for another process's lock on every statement. With `owner` set, a spool
    // this call creates is given to that user and group first (a tool run by root writing into
    // another user's perch), before anything is written to it.
    struct owner {
        unsigned uid;
        unsigned gid;
    };
    spool(std::filesystem::path file, open_mode mode, std::chrono::milliseconds wait,
          std::optional<owner> give_to = std::nullopt);
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;
    ~spool() noexcept;

    const std::filesystem::path& file() const noexcept { return file_; }

    void exec(std::string_view sql);
    // Pending rows (delivered = 0) in id order.
    std::vector<spool_row> pending();
    // The oldest live pending rows whose senders and bodies together take at most `budget` bytes
    // (the first row whatever its size), in id order, leaving out the rows in `skip` (sorted);
    // expired rows (at time `now`, seconds since the epoch) are only noted. Of each text at most
    // `copy_limit` bytes are copied.
    pending_page read_page(std::size_t budget, std::int64_t now, std::span<const std::int64_t> skip,
                           std::size_t copy_limit);
    // Whether any row but those in `skip` (sorted) is pending.
    bool has_pending(std::span<const std::int64_t> skip = {});
    void mark_delivered(std::span<const std::int64_t> ids);
    // Marks delivered every pending row up to id `last` that has expired at time `now`.
    void retire_expired(std::int64_t now, std::int64_t last);
    // The database's page size in bytes.
    std::size_t page_size();
    // Creates the pending index when the spool has the table but not the index (a spool another
    // writer created has only the table). Call inside a transaction, which it leaves open.
    // Returns false when it cannot (a read-only file, a full disk): reads stay right without it,
    // only slower. Throws spool_error only if the transaction, ended by SQLite on such a
    // failure, cannot be begun again.
    bool ensure_pending_index();
    // Inserts a pending row and returns its id.
    std::int64_t insert(std::string_view from_id, std::string_view body, std::int64_t created_at,
                        std::int64_t ttl_seconds);

    // How long each statement waits for another process's lock.
    std::chrono::milliseconds wait() const noexcept { return wait_; }

private:
    friend class statement;
    friend class spool_transaction;
    static int on_busy(void* self, int attempts) noexcept;
    void begin(bool immediate);
    [[noreturn]] void fail(std::string_view what, int rc) const;
    void read_schema();
    bool has_table();
    bool has_pending_index();

    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
    std::chrono::milliseconds wait_;
    std::chrono::steady_clock::time_point busy_since_{};
    struct {
        bool table = false;
        bool pending_index = false;
    } schema_;
    // The pending rows through the pending index, prepared when it showed that the index is
    // there; read_page uses it rather than compiling the query again.
    std::unique_ptr<statement> pending_query_;
};

// A transaction, rolled back on destruction unless committed. A writing one begins with BEGIN
// IMMEDIATE, so the writer lock is taken before anything is read; a reading one takes no lock
// until its first read and keeps no writer out. Beginning reads the file's header: a file that
// is not a database fails here, before anything is read.
class spool_transaction {
public:
    enum class kind : unsigned char { reading, writing };
    explicit spool_transaction(spool& db, kind k = kind::writing);
    spool_transaction(const spool_transaction&) = delete;
    spool_transaction& operator=(const spool_transaction&) = delete;
    ~spool_transaction() noexcept;

    void commit();

private:
    spool& db_;
    bool open_ = true;
};

} // namespace vesk
