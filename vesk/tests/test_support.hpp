// Helpers shared by vesk's own unit tests: a temporary directory that removes itself, whole-file
// reads and writes, a perch fixture and spool seeding/counting through the raw SQLite API (so
// the checks do not trust the code under test). Failures throw std::runtime_error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_test {

class temp_dir {
public:
    // Below the system's temporary directory (TMPDIR).
    temp_dir();
    // Below `parent`.
    explicit temp_dir(const std::filesystem::path& parent);
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    ~temp_dir() noexcept;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& file, std::string_view text);

// Writes all of `text` to `fd`, a pipe's end; stops early when the reader went away.
void write_all(int fd, std::string_view text);
std::string read_text(const std::filesystem::path& file);

// Creates <data_home>/veskery/<agent>/{inbox/,info.json,ready} the way agents register.
std::filesystem::path make_perch(const std::filesystem::path& data_home, std::string_view agent,
                                 std::string_view session);

// Creates the spool if needed and inserts one pending row; returns its id.
std::int64_t seed_row(const std::filesystem::path& spool_file, std::string_view from,
                      std::string_view body, std::int64_t created_at = 0,
                      std::int64_t ttl_seconds = 0);

// Inserts one pending row per body in a single transaction.
void seed_rows(const std::filesystem::path& spool_file, std::string_view from,
               const std::vector<std::string>& bodies);

// SELECT COUNT(*) FROM messages WHERE delivered = <delivered>
std::int64_t count_rows(const std::filesystem::path& spool_file, int delivered);

// Runs raw SQL on the spool (a fixture another writer could have made).
void exec_sql(const std::filesystem::path& spool_file, const std::string& sql);

// The first column of the first row `sql` gives, as an integer.
std::int64_t query_int(const std::filesystem::path& spool_file, const std::string& sql);

// The details of EXPLAIN QUERY PLAN for `sql`, one line per step.
std::string query_plan(const std::filesystem::path& spool_file, const std::string& sql);

// Whether the spool has an index of that name.
bool has_index(const std::filesystem::path& spool_file, std::string_view name);

} // namespace vesk_test
