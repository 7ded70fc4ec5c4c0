// The agent's spool database as a case seeds and reads it: the messages table, one pending
// message, and the two counts. SQLite errors throw std::runtime_error with SQLite's own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace hook_chain {

inline constexpr std::string_view spool_schema = R"(CREATE TABLE IF NOT EXISTS messages (
            id INTEGER PRIMARY KEY AUTOINCREMENT,
            from_id TEXT NOT NULL,
            body TEXT NOT NULL,
            created_at INTEGER NOT NULL,
            ttl_seconds INTEGER NOT NULL DEFAULT 0,
            delivered INTEGER NOT NULL DEFAULT 0
        ))";

struct spool_closer {
    void operator()(sqlite3* db) const noexcept;
};
// An open connection; closed when released.
using spool_connection = std::unique_ptr<sqlite3, spool_closer>;

// Opens read-write, creating the file when missing, URI names accepted, without a
// per-connection mutex, waiting up to five seconds for a lock held elsewhere.
spool_connection open_spool(const std::filesystem::path& file);

// Creates the table when missing and adds one pending message from "friend"; the connection is
// closed again before this returns, so the tool finds the file unlocked.
void seed_spool(const std::filesystem::path& file);

// Adds a pending message from `sender` for each of `bodies`, in order, in one transaction (the
// table created when missing), as a writer other than the tool queues them; the connection is
// closed again before this returns.
void seed_spool_rows(const std::filesystem::path& file, std::string_view sender,
                     const std::vector<std::string>& bodies);

// One row of the messages table as stored: text columns as their bytes.
struct spool_row {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t delivered = 0;
};

// Every row of the messages table, in id order.
std::vector<spool_row> read_spool_rows(sqlite3* db);

std::int64_t count_delivered(sqlite3* db);
std::int64_t count_pending(sqlite3* db);

} // namespace hook_chain
