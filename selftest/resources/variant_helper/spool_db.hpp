// A spool database as the variants touch it: a connection that waits up to 5 s for a lock (as
// the real tool's deliver does at least) unless told otherwise, statements with bound text, and
// BEGIN IMMEDIATE transactions. Every SQLite failure throws spool_error with the database's
// message.
#pragma once

#include <filesystem>
#include <functional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace variant {

struct spool_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The contract's table, for a variant that writes a spool vesk did not make.
inline constexpr const char* spool_schema =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, "
    "ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)";

using row = std::vector<std::string>; // each column as text (bytes as stored)

class spool_db {
public:
    // Waits up to `wait_ms` for a lock another connection holds.
    explicit spool_db(const std::filesystem::path& path, int wait_ms = 5000);
    ~spool_db();
    spool_db(const spool_db&) = delete;
    spool_db& operator=(const spool_db&) = delete;

    // Runs every statement of `sql` in order; ?N in a statement takes params[N-1]. Returns the
    // rows of the last statement that gave any.
    std::vector<row> run(const std::string& sql, const std::vector<std::string>& params = {});

    // Whether the contract's table is there yet: a spool its first writer has just created is an
    // empty file until that writer commits.
    bool has_messages_table();

    // Runs `step` inside BEGIN IMMEDIATE ... COMMIT (BEGIN ... COMMIT when not `immediate`, which
    // takes no lock before the first read), rolling back when it throws.
    void transaction(const std::function<void()>& step, bool immediate = true);

private:
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::string path_;
};

} // namespace variant
