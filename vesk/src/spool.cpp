#include "spool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vesk {

static_assert(SQLITE_FULL == 13, "spool_error::disk_full names SQLite's code for a full disk");

// One prepared statement, finalized when it leaves scope.
class statement {
public:
    statement(spool& db, std::string_view sql) : db_(db) {
        const int rc = prepare(sql);
        if (rc != SQLITE_OK) {
            db.fail("cannot prepare statement on", rc);
        }
    }
    // Prepares `sql`, leaving SQLite's result code in `rc` instead of throwing; empty unless
    // SQLITE_OK.
    static std::unique_ptr<statement> try_prepare(spool& db, std::string_view sql, int& rc) {
        std::unique_ptr<statement> s(new statement(db));
        rc = s->prepare(sql);
        return rc == SQLITE_OK ? std::move(s) : nullptr;
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement() noexcept { sqlite3_finalize(stmt_); }

    void bind(int index, std::string_view text) {
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
    }
    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(stmt_, index, value)); }

    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc == SQLITE_DONE) {
            return false;
        }
        db_.fail("cannot query", rc);
    }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }

    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    std::size_t bytes(int column) const {
        // The size of the text as text; asked after sqlite3_column_text would convert it.
        sqlite3_column_text(stmt_, column);
        return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    }
    // At most `limit` bytes of the text.
    std::string text(int column, std::size_t limit = static_cast<std::size_t>(-1)) const {
        // Fetch the text first: the byte count is only valid for the converted value.
        auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
        return data == nullptr ? std::string() : std::string(data, std::min(size, limit));
    }

private:
    explicit statement(spool& db) : db_(db) {}
    int prepare(std::string_view sql) {
        return sqlite3_prepare_v2(db_.db_, sql.data(), static_cast<int>(sql.size()), &stmt_,
                                  nullptr);
    }
    void check(int rc) {
        if (rc != SQLITE_OK) {
            db_.fail("cannot bind value on", rc);
        }
    }

    spool& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

namespace {

// The pending query, through the pending index by name: it compiles only where the index is.
constexpr std::string_view indexed_pending_query =
    "SELECT id, from_id, body, created_at, ttl_seconds FROM messages INDEXED BY messages_pending "
    "WHERE delivered = 0 ORDER BY id";

// SQLite opens the spool and, to look for a hot journal, its side files; a FIFO among them
// would block the open for ever (and the hook with it, holding the agent's lock), and SQLite's
// own refusal of a link only says "unable to open database file". Anything there must be a
// regular file, and the reason for a refusal names the cause.
void require_plain_files(const std::filesystem::path& file) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string name = file.string() + suffix;
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0) {
            continue; // missing is fine; SQLite reports what else went wrong
        }
        if (S_ISLNK(st.st_mode)) {
            throw spool_error("refusing to follow the symbolic link " + name);
        }
        if (!S_ISREG(st.st_mode)) {
            throw spool_error("refusing to open " + file.string() + ": " + name +
                              " is not a regular file");
        }
    }
}

} // namespace

spool::spool(std::filesystem::path file, open_mode mode, std::chrono::milliseconds wait,
             std::optional<owner> give_to)
    : file_(std::move(file)), wait_(wait) {
    require_plain_files(file_);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    struct stat before {};
    // Only a spool this call creates is given away; a hook opens one that exists.
    const bool give_away =
        give_to && mode == open_mode::create && ::lstat(file_.c_str(), &before) != 0;
    if (mode == open_mode::create) {
        flags |= SQLITE_OPEN_CREATE;
    }
    int rc = sqlite3_open_v2(file_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle exists even when opening failed and must be released before throwing.
        std::string message = "cannot open " + file_.string() + ": " +
                              (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw spool_error(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &spool::on_busy, this);
    try {
        // SQLite creates the file as whoever runs it; its journals then take the file's owner.
        if (give_away && ::fchownat(AT_FDCWD, file_.c_str(), give_to->uid, give_to->gid,
                                    AT_SYMLINK_NOFOLLOW) != 0) {
            throw spool_error("cannot give " + file_.string() +
                              " to the owner of its perch: " + std::strerror(errno));
        }
        if (mode == open_mode::create) {
            exec(spool_schema);
        }
    } catch (...) {
        sqlite3_close(db_);
        throw;
    }
}

spool::~spool() noexcept {
    pending_query_.reset(); // a connection with statements left does not close
    sqlite3_close(db_);
}

// SQLite's own handler sleeps up to 100 ms between tries, so a writer that has waited a while
// keeps losing the lock to newcomers; retrying every millisecond or two keeps the turns close to
// the order of arrival, and the longest wait near the time the others hold the lock.
int spool::on_busy(void* self, int attempts) noexcept {
    auto& db = *static_cast<spool*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (attempts == 0) {
        db.busy_since_ = now;
    }
    if (now - db.busy_since_ >= db.wait_) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(attempts < 50 ? 500 : 2000));
    return 1;
}

void spool::fail(std::string_view what, int rc) const {
    std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if ((rc & 0xff) == SQLITE_BUSY) {
        detail += " by another process (gave up after " + std::to_string(wait_.count()) + " ms)";
    }
    throw spool_error(std::string(what) + " " + file_.string() + ": " + detail, rc);
}

void spool::exec(std::string_view sql) {
    std::string text(sql);
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail("cannot update", rc);
    }
}

void spool::begin(bool immediate) {
    // A hook opens the spool lazily: this is the first read, so a failure here is a failure to
    // open it (not a database, locked by another process), and says so.
    const int rc =
        sqlite3_exec(db_, immediate ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail("cannot open", rc);
    }
    if (!immediate) {
        // A deferred BEGIN reads nothing. The first read is made here instead by a statement a
        // check needs anyway, so no query is compiled only to make it.
        try {
            has_pending_index();
        } catch (const spool_error& e) {
            fail("cannot open", e.code());
        }
    }
}

// What the schema holds, asked in one query and remembered once found: a table or an index,
// once there, stays (no writer drops them), while one not found yet may be created by another
// writer at any time, so its absence is asked again. Saves compiling the same query several
// times per hook.
void spool::read_schema() {
    if (schema_.table && schema_.pending_index) {
        return;
    }
    statement query(*this, "SELECT type, name FROM sqlite_master WHERE tbl_name = 'messages'");
    while (query.step()) {
        const std::string type = query.text(0);
        const std::string name = query.text(1);
        schema_.table = schema_.table || (type == "table" && name == "messages");
        schema_.pending_index =
            schema_.pending_index || (type == "index" && name == "messages_pending");
    }
}

bool spool::has_table() {
    read_schema();
    return schema_.table;
}

// Learnt by compiling the pending query through the index: a spool that has it (every spool
// vesk made or drained) then costs no query of its schema, and the statement is kept for
// read_page. Only a spool without it has its schema read.
bool spool::has_pending_index() {
    if (schema_.pending_index) {
        return true;
    }
    int rc = SQLITE_OK;
    auto query = statement::try_prepare(*this, indexed_pending_query, rc);
    if (rc == SQLITE_OK) {
        pending_query_ = std::move(query);
        schema_.table = true;
        schema_.pending_index = true;
        return true;
    }
    if (rc != SQLITE_ERROR) {
        fail("cannot prepare statement on", rc); // locked, not a database, ...
    }
    read_schema(); // no such index, or no table at all
    return schema_.pending_index;
}

bool spool::ensure_pending_index() {
    if (has_pending_index() || !has_table()) {
        return true;
    }
    // A savepoint, so that a failed creation takes back only itself.
    std::string sql = "SAVEPOINT pending_index; ";
    sql += spool_pending_index;
    sql += "; RELEASE pending_index";
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        return true;
    }
    if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK TO pending_index; RELEASE pending_index", nullptr, nullptr,
                     nullptr);
    } else {
        // On a full disk or an I/O error SQLite may roll back the whole transaction; the
        // caller's transaction goes on, and takes its locks as it needs them.
        exec("BEGIN");
    }
    return false;
}

std::vector<spool_row> spool::pending() {
    std::vector<spool_row> rows;
    if (!has_table()) {
        return rows;
    }
    statement query(*this, spool_pending_query);
    while (query.step()) {
        spool_row row{query.integer(0), query.text(1), query.text(2)};
        row.from_size = row.from_id.size();
        row.body_size = row.body.size();
        rows.push_back(std::move(row));
    }
    return rows;
}

pending_page spool::read_page(std::size_t budget, std::int64_t now,
                              std::span<const std::int64_t> skip, std::size_t copy_limit) {
    vesk::pending_page page;
    if (!has_table()) {
        return page;
    }
    auto count_from = [&](std::int64_t id) {
        statement count(*this, "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND id >= ?1 "
                               "AND NOT (ttl_seconds > 0 AND created_at < ?2 - ttl_seconds)");
        count.bind(1, id);
        count.bind(2, now);
        count.step();
        return count.integer(0);
    };
    // The statement compiled when the index was found, else one of its own; used once.
    const std::unique_ptr<statement> kept = std::move(pending_query_);
    std::optional<statement> own;
    statement& query = kept ? *kept : own.emplace(*this, spool_pending_query);
    std::size_t used = 0;
    while (query.step()) {
        spool_row row;
        row.id = query.integer(0);
        if (std::binary_search(skip.begin(), skip.end(), row.id)) {
            continue; // handed over already; its marking waits for the spool
        }
        page.last_seen = row.id;
        const std::int64_t created_at = query.integer(3);
        const std::int64_t ttl_seconds = query.integer(4);
        // Written so that no sum can overflow. Expired rows cost neither budget nor room in the
        // page: a check hands over a live message whatever number of them precedes it.
        if (ttl_seconds > 0 && created_at < now - ttl_seconds) {
            ++page.expired;
            continue;
        }
        if (page.rows.size() >= max_page_rows) {
            page.more = count_from(row.id);
            break;
        }
        // Measured before it is copied, so a row that does not fit costs no copy.
        row.from_size = query.bytes(1);
        row.body_size = query.bytes(2);
        const std::size_t size = row.from_size + row.body_size;
        if (!page.rows.empty() && size > budget - std::min(used, budget)) {
            page.more = count_from(row.id);
            break;
        }
        used += size;
        row.from_id = query.text(1, copy_limit);
        row.body = query.text(2, copy_limit);
        page.rows.push_back(std::move(row));
    }
    return page;
}

bool spool::has_pending(std::span<const std::int64_t> skip) {
    if (!has_table()) {
        return false;
    }
    if (skip.empty()) {
        statement query(*this, "SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1");
        return query.step();
    }
    statement query(*this, "SELECT id FROM messages WHERE delivered = 0 ORDER BY id");
    while (query.step()) {
        if (!std::binary_search(skip.begin(), skip.end(), query.integer(0))) {
            return true;
        }
    }
    return false;
}

void spool::retire_expired(std::int64_t now, std::int64_t last) {
    if (!has_table()) {
        return;
    }
    statement retire(*this, "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND id <= ?2 "
                            "AND ttl_seconds > 0 AND created_at < ?1 - ttl_seconds");
    retire.bind(1, now);
    retire.bind(2, last);
    retire.step();
}

std::size_t spool::page_size() {
    statement query(*this, "PRAGMA page_size");
    query.step();
    return static_cast<std::size_t>(query.integer(0));
}

void spool::mark_delivered(std::span<const std::int64_t> ids) {
    statement update(*this, "UPDATE messages SET delivered = 1 WHERE id = ?1");
    for (auto id : ids) {
        update.bind(1, id);
        update.step();
        update.reset();
    }
}

std::int64_t spool::insert(std::string_view from_id, std::string_view body, std::int64_t created_at,
                           std::int64_t ttl_seconds) {
    statement insert(*this, "INSERT INTO messages (from_id, body, created_at, ttl_seconds) "
                            "VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, from_id);
    insert.bind(2, body);
    insert.bind(3, created_at);
    insert.bind(4, ttl_seconds);
    insert.step();
    return sqlite3_last_insert_rowid(db_);
}

spool_transaction::spool_transaction(spool& db, kind k) : db_(db) {
    db_.begin(k == kind::writing);
}

spool_transaction::~spool_transaction() noexcept {
    if (open_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {
            // SQLite rolls back by itself when the connection closes; nothing is lost.
        }
    }
}

void spool_transaction::commit() {
    db_.exec("COMMIT");
    open_ = false;
}

} // namespace vesk
