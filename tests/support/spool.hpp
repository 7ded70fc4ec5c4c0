// The agent's spool database as a case seeds and reads it: the messages table, one pending
// message, and the two counts. SQLite errors throw std::runtime_error with SQLite's own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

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

std::int64_t count_delivered(sqlite3* db);
std::int64_t count_pending(sqlite3* db);

} // namespace hook_chain
