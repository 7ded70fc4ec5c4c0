// Helpers for the tests that run the built vesk as a child process: starting it with its stdin,
// stdout and stderr in files (no pipes to drain, so no deadlock however much it writes), waiting
// for or killing it, reading the messages out of a hook's output line, and snapshotting a tree.
// Failures to start or wait throw std::runtime_error.
#pragma once

#include "fd.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace vesk_test {

// The vesk executable under test.
const char* vesk_exe() noexcept;

using env_list = std::vector<std::pair<std::string, std::string>>;

struct run_result {
    int status = -1; // exit status, -1 when killed by a signal
    int signal = 0;  // the signal that ended the child, 0 when it exited
    std::string out;
    std::string err;
    // vesk's own peak resident size in KiB; only run_vesk_measuring_memory fills it in.
    long peak_rss_kib = 0;
};

enum class output_sink {
    file,
    closed_pipe, // a host that has gone away: every write fails
    held_pipe,   // a host that stopped reading: writes block once the pipe is full
};

enum class input_source {
    file,   // standard input reads `input`
    closed, // no standard input at all: descriptor 0 is closed
    // A non-blocking pipe whose writer sends `input` only a moment after the start, as a host
    // may: a read before that finds nothing yet rather than the end.
    late_nonblocking_pipe,
};

enum class launch {
    direct,
    measuring_peak_memory, // through a small launcher that records vesk's own peak memory
};

// Who the child runs as; by default the test's own user. Switching needs root.
struct run_as {
    uid_t uid;
    gid_t gid;
};

// A started vesk. `io` is a directory owned by this run: stdin, stdout and stderr are files in
// it. The variables the tool reads (HOME, USERPROFILE, ZOP_HOME, VESK_SESSION_ID) are removed
// from the inherited environment and set only from `env`.
class vesk_process {
public:
    vesk_process(const std::filesystem::path& io, const std::vector<std::string>& args,
                 const std::string& input, const env_list& env,
                 output_sink sink = output_sink::file, std::optional<run_as> user = {},
                 input_source source = input_source::file, launch how = launch::direct);
    vesk_process(const vesk_process&) = delete;
    vesk_process& operator=(const vesk_process&) = delete;
    // Kills and reaps a child that was never waited for.
    ~vesk_process() noexcept;

    pid_t pid() const noexcept { return pid_; }
    void kill(int signal) noexcept;
    // For held_pipe: how many bytes the child has written that nobody read yet.
    std::size_t unread_output() const;
    // For held_pipe: the host reads again, to the end of the output, and lets the child go on.
    std::string read_output_to_end();
    // For held_pipe: the host goes away at last, so a blocked write fails.
    void close_output() noexcept;
    // Waits for the child to end and reads what it wrote.
    run_result wait();

private:
    std::filesystem::path io_;
    output_sink sink_;
    launch launch_;
    pid_t pid_ = -1;
    vesk::fd_guard held_;
    std::thread late_writer_;
};

run_result run_vesk(const std::filesystem::path& io, const std::vector<std::string>& args,
                    const std::string& input, const env_list& env,
                    output_sink sink = output_sink::file, std::optional<run_as> user = {},
                    input_source source = input_source::file);

// Runs vesk with its output in files, as run_vesk does, and fills in its peak memory.
run_result run_vesk_measuring_memory(const std::filesystem::path& io,
                                     const std::vector<std::string>& args, const std::string& input,
                                     const env_list& env);

struct printed_message {
    std::string sender;
    std::string body;
    bool operator==(const printed_message&) const = default;
};

// The additionalContext of one hook output line.
std::string context_of(const std::string& line);

// Every message of every complete, well-formed output line in `out`, unescaped, in print order.
// A line that is cut short (a child killed mid-write) or not JSON is skipped, as the host would.
std::vector<printed_message> printed_messages(const std::string& out);

// A home for one test: the data home inside it, and a folder for the children's outputs. The
// variables the tool reads are set to it; VESK_SESSION_ID only when a session is given.
struct sandbox {
    std::filesystem::path root;
    std::filesystem::path home = root / "home";
    std::filesystem::path data = home / ".zop";
    std::filesystem::path io = root / "io";

    explicit sandbox(std::filesystem::path dir);
    env_list env(const std::optional<std::string>& session) const;
};

// A small tmpfs mounted over a directory until destruction, unmounted in every path. Mounting
// needs root (and a mount namespace that allows it); `ok` is false otherwise, with `why`.
class small_tmpfs {
public:
    small_tmpfs(const std::filesystem::path& dir, std::string_view size);
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    ~small_tmpfs() noexcept;

    bool ok() const noexcept { return ok_; }
    const std::string& why() const noexcept { return why_; }
    // Remounts it read-only; false when that failed.
    bool make_read_only() const noexcept;

private:
    std::filesystem::path dir_;
    bool ok_ = false;
    std::string why_;
};

// Fills the file system holding `dir` with a file of that name until it has no room left.
void fill_up(const std::filesystem::path& file);

// Gives the owner write access again to everything below `dir`, so a case that made part of a
// sandbox read-only cannot stop its removal.
void make_writable(const std::filesystem::path& dir);

// Whether a user who is neither owner nor group member can reach `dir`: a TMPDIR made by
// `mktemp -d` (mode 0700) keeps everyone but its owner out of everything below it.
bool others_can_enter(const std::filesystem::path& dir);

// Every path below `root` with its content ("<dir>" for directories, "<link to T>" for
// symbolic links, "<special>" for FIFOs and the like, which are never opened). The paths in `skip`
// are left out with everything below them, and so are the session cache and the list of unknown
// sessions, which a lookup may legitimately write.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root,
                                            const std::vector<std::filesystem::path>& skip);

} // namespace vesk_test
