// What every mode of the variant helper does with processes and files: whole reads and writes
// with EINTR retried, running the real vesk with captured output, lossy UTF-8, and the paths of
// the data home. OS failures throw std::system_error naming the object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace variant {

namespace fs = std::filesystem;

// Everything on descriptor `fd` until end of file.
std::string read_all(int fd, std::string_view what);

// Writes all of `text` to `fd`; std::system_error (EPIPE included) when it cannot.
void write_all(int fd, std::string_view text, std::string_view what);

// True when what is written to `fd` may never reach a reader whole: the descriptor is closed, is
// the full device, is a pipe whose reading end is gone, or is a named FIFO (how a host that may
// stop reading and kill the hook in the middle of its write is played). A variant that rewrites
// the real tool's output lets the real tool write itself then, so that its own care for a failed
// or cut write holds: rewriting an output the real tool has already marked handed over would lose
// it there.
bool output_is_broken(int fd);

// The whole file at `path`, opened without following a final symlink when `nofollow`; nullopt
// when it cannot be opened or read, or is no regular file.
std::optional<std::string> read_file(const fs::path& path, bool nofollow = false);

// The environment variable `name`, or nullopt when it is unset.
std::optional<std::string> env(const char* name);

// The real vesk every variant wraps (VESK_REAL).
std::string real_vesk();

// <data home>/veskery: ZOP_HOME, else HOME/.zop.
fs::path agents_folder();

struct captured {
    std::string out;
    std::string err;
    int status; // the exit code; 1 when the program died by a signal
};

// Runs `program` with `args` (argv[0] included), `input` on its standard input, both outputs
// captured in memory files, so that no pipe can fill while it runs.
captured run_captured(const std::string& program, const std::vector<std::string>& args,
                      std::string_view input);

// Replaces this process with `program` and `args` (argv[0] included); never returns.
[[noreturn]] void exec(const std::string& program, const std::vector<std::string>& args);

// `bytes` as UTF-8, each byte that is not part of a well-formed character read as U+FFFD, as
// the real tool reads stored text.
std::string utf8_lossy(std::string_view bytes);

} // namespace variant
