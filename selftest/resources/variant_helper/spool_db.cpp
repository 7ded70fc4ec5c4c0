/*
 * Runs SQL text on one SQLite connection held for the object's lifetime and turns failures into
 * exceptions. The table check and the transaction wrapper both go through the same statement loop,
 * so they share its error reporting, which reads the connection's latest message.
 */
#include "spool_db.hpp"

#include <memory>

namespace variant {

spool_db::spool_db(const std::filesystem::path& path, int wait_ms) : path_(path.string()) {
    // SQLite may set the handle even when opening fails: its message must be copied before the
    // close, and the close done here, since a throwing constructor gets no destructor call.
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) {
        const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw spool_error("cannot open " + path_ + ": " + reason);
    }
    sqlite3_busy_timeout(db_, wait_ms);
}

spool_db::~spool_db() {
    sqlite3_close(db_);
}

void spool_db::fail(const std::string& what) const {
    throw spool_error(what + " " + path_ + ": " + sqlite3_errmsg(db_));
}

std::vector<row> spool_db::run(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<row> rows;
    const char* next = sql.c_str();
    while (*next != '\0') {
        sqlite3_stmt* raw = nullptr;
        // Moves `next` past the statement just compiled; the following one is compiled only after
        // this one has run, so it can use a table created here.
        if (sqlite3_prepare_v2(db_, next, -1, &raw, &next) != SQLITE_OK) {
            fail("cannot prepare a statement on");
        }
        if (raw == nullptr) { // only white space or a comment was left
            continue;
        }
        const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(
            raw, &sqlite3_finalize);
        const int count = sqlite3_bind_parameter_count(raw);
        // Numbering restarts for each statement; placeholders beyond the given params stay NULL.
        for (int i = 1; i <= count && static_cast<std::size_t>(i) <= params.size(); ++i) {
            const std::string& value = params[static_cast<std::size_t>(i - 1)];
            sqlite3_bind_text(raw, i, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        }
        std::vector<row> got;
        for (int step; (step = sqlite3_step(raw)) != SQLITE_DONE;) {
            if (step != SQLITE_ROW) {
                fail("cannot run a statement on");
            }
            row columns;
            for (int c = 0; c < sqlite3_column_count(raw); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
                columns.emplace_back(text == nullptr
                                         ? ""
                                         : std::string(text, static_cast<std::size_t>(
                                                                 sqlite3_column_bytes(raw, c))));
            }
            got.push_back(std::move(columns));
        }
        // "SELECT 1; SELECT 2 WHERE 0" therefore returns the single row "1".
        if (!got.empty()) {
            rows = std::move(got);
        }
    }
    return rows;
}

bool spool_db::has_messages_table() {
    // count(*) yields one row even without a match, so both at(0) calls succeed.
    return run("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'messages'")
               .at(0)
               .at(0) != "0";
}

void spool_db::transaction(const std::function<void()>& step, bool immediate) {
    run(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    try {
        step();
    } catch (...) {
        // Called directly because run() could throw here and replace the step's exception.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    run("COMMIT");
}

} // namespace variant
