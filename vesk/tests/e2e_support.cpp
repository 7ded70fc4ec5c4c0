/*
 * Runs the built executable as a child process and supplies what end-to-end tests need around it:
 * mounted file systems, permission helpers, parsing of the printed output and directory snapshots.
 * A vesk_process starts its child in the constructor, after writing the input file and building
 * environment and arguments; wait() reaps the child and then collects its status and output files.
 * These files have fixed names in the `io` directory, so children running at the same time need a
 * directory each.
 */
#include "e2e_support.hpp"

#include "test_support.hpp"
#include "xml_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk_test {
namespace {

namespace fs = std::filesystem;

// fork rather than posix_spawn, which cannot change the user. Only async-signal-safe calls
// between fork and exec.
pid_t start_as(run_as user, const std::string& in_path, const std::string& out_path,
               const std::string& err_path, std::vector<char*>& argv, std::vector<char*>& envp) {
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int in = ::open(in_path.c_str(), O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The order matters: the files are opened with the parent's rights, and the groups are
        // changed before setuid, which gives up the privilege to change them. A failure here or in
        // execve shows up only as exit status 127 from wait(), since the parent has already gone
        // on.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0) {
            ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

const char* vesk_exe() noexcept {
    return VESK_EXE;
}

vesk_process::vesk_process(const fs::path& io, const std::vector<std::string>& args,
                           const std::string& input, const env_list& env, output_sink sink,
                           std::optional<run_as> user, input_source source, launch how)
    : io_(io), sink_(sink), launch_(how) {
    write_text(io / "stdin", input);
    const auto in_path = (io / "stdin").string();
    const auto out_path = (io / "stdout").string();
    const auto err_path = (io / "stderr").string();

    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The inherited values are dropped, not merely followed by new ones, because a name listed
        // twice could still be read with its old value. The `=` keeps longer names with the same
        // beginning.
        bool ours = entry.starts_with("HOME=") || entry.starts_with("USERPROFILE=") ||
                    entry.starts_with("ZOP_HOME=") || entry.starts_with("VESK_SESSION_ID=");
        if (!ours) {
            env_strings.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    // The pointers lead into env_strings, which must be complete by now: a later push_back could
    // move the strings and leave them dangling. The same holds for argv_strings and argv below.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{VESK_EXE};
    if (how == launch::measuring_peak_memory) {
        // argv[0] is the program that gets started, so here it is the measuring one, given the
        // path of its report, which wait() reads, and then the real command.
        argv_strings = {PEAK_MEMORY_EXE, (io / "peak-memory-kib").string(), VESK_EXE};
    }
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    // This path returns before `sink` and `source` are looked at: such a child always reads from
    // and writes to the files.
    if (user) {
        pid_ = start_as(*user, in_path, out_path, err_path, argv, envp);
        return;
    }

    // Each pipe end the child gets is closed here once it started: it must see the end of its
    // input, or a failed write, as the host's other end goes.
    vesk::fd_guard child_in;
    vesk::fd_guard late_input;
    vesk::fd_guard child_out;
    const auto make_pipe = [](vesk::fd_guard& read_end, vesk::fd_guard& write_end) {
        int fds[2];
        // With O_CLOEXEC the child keeps only the copies that dup2 makes on 0 and 1, which lack
        // the flag. Otherwise it would hold the write end of its own input and never see that
        // input end.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        read_end = vesk::fd_guard(fds[0]);
        write_end = vesk::fd_guard(fds[1]);
    };
    // Until the writer thread sends the input, the child's reads fail with EAGAIN instead of
    // waiting.
    if (source == input_source::late_nonblocking_pipe) {
        make_pipe(child_in, late_input);
        // O_NONBLOCK belongs to the pipe's open file, which the child shares.
        ::fcntl(child_in.get(), F_SETFL, ::fcntl(child_in.get(), F_GETFL) | O_NONBLOCK);
    }
    if (sink != output_sink::file) {
        vesk::fd_guard read_end;
        make_pipe(read_end, child_out);
        if (sink == output_sink::held_pipe) {
            held_ = std::move(read_end);
        } // else closed at once: nobody will ever read, so every write fails with EPIPE
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Unlike an empty input, this leaves the child without a descriptor 0: reading it fails with
    // EBADF, and a file the child opens may get that number.
    if (source == input_source::closed) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (child_in) {
        posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    }
    if (child_out) {
        posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held child_out, read_output_to_end would never reach the end; while it held
    // child_in, writing to a child that has gone would not fail.
    child_in.close();
    child_out.close();
    if (late_input && rc == 0) {
        std::signal(SIGPIPE, SIG_IGN); // a child that exits without reading must not end the test
        // The thread owns the write end and its own copy of the input, so the constructor can
        // return at once. The end goes with the thread, and that is when the child sees the end of
        // its input.
        late_writer_ = std::thread([fd = std::move(late_input), input] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            write_all(fd.get(), input);
        });
    }
    // posix_spawn returns the error number instead of setting errno. No destructor runs for a
    // constructor that throws, and a thread member still joinable would then end the program; none
    // was started, as that needs rc to be 0.
    if (rc != 0) {
        pid_ = -1;
        close_output();
        throw std::runtime_error(std::string("cannot start " VESK_EXE ": ") + std::strerror(rc));
    }
}

// Cleans up after a test that never reached wait(): the child is killed and reaped, so no zombie
// stays behind. After wait() pid_ is -1 and this part is skipped, which matters because the system
// may have given the old id to another process.
vesk_process::~vesk_process() noexcept {
    close_output();
    if (late_writer_.joinable()) {
        late_writer_.join();
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int wstatus = 0;
        while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
}

void vesk_process::kill(int signal) noexcept {
    // Passed on to the system call, -1 would signal every process this one may signal, and 0 its
    // whole process group.
    if (pid_ > 0) {
        ::kill(pid_, signal);
    }
}

// FIONREAD counts the bytes waiting in the pipe without taking them out, so a test can watch the
// child's progress and still read everything later. It needs the held_pipe sink.
std::size_t vesk_process::unread_output() const {
    int bytes = 0;
    if (!held_ || ::ioctl(held_.get(), FIONREAD, &bytes) != 0) {
        throw std::runtime_error("no output pipe to inspect");
    }
    return static_cast<std::size_t>(bytes);
}

// Returns once every write end is closed, normally when the child exits. With output larger than
// the pipe holds, call it before wait(): the child blocks on a full pipe, and wait() would never
// return.
std::string vesk_process::read_output_to_end() {
    if (!held_) {
        throw std::runtime_error("no output pipe to read");
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(held_.get(), buffer, sizeof buffer);
        if (n == 0) {
            return out;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("cannot read the output pipe");
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void vesk_process::close_output() noexcept {
    held_.close();
}

// Works once per child, since a second call finds pid_ at -1 and throws. The files are read only
// after the child is reaped, when it can write no more. With a sink other than a file, `out` stays
// empty.
run_result vesk_process::wait() {
    if (pid_ <= 0) {
        throw std::runtime_error("vesk_process::wait: no child");
    }
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    pid_ = -1;
    if (late_writer_.joinable()) {
        late_writer_.join();
    }
    run_result result;
    if (launch_ == launch::measuring_peak_memory) {
        result.peak_rss_kib = std::stol(read_text(io_ / "peak-memory-kib"));
    }
    // An exit with 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and signal 9.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (sink_ == output_sink::file) {
        result.out = read_text(io_ / "stdout");
    }
    result.err = read_text(io_ / "stderr");
    return result;
}

run_result run_vesk(const fs::path& io, const std::vector<std::string>& args,
                    const std::string& input, const env_list& env, output_sink sink,
                    std::optional<run_as> user, input_source source) {
    return vesk_process(io, args, input, env, sink, user, source).wait();
}

run_result run_vesk_measuring_memory(const fs::path& io, const std::vector<std::string>& args,
                                     const std::string& input, const env_list& env) {
    return vesk_process(io, args, input, env, output_sink::file, {}, input_source::file,
                        launch::measuring_peak_memory)
        .wait();
}

sandbox::sandbox(fs::path dir) : root(std::move(dir)) {
    fs::create_directories(home);
    fs::create_directories(io);
}

env_list sandbox::env(const std::optional<std::string>& session) const {
    env_list vars = {
        {"HOME", home.string()}, {"USERPROFILE", home.string()}, {"ZOP_HOME", data.string()}};
    // Without a session the child has no such variable at all, because vesk_process removes the
    // inherited one.
    if (session) {
        vars.emplace_back("VESK_SESSION_ID", *session);
    }
    return vars;
}

// A failed mount is recorded in ok_ and why_ rather than thrown, so a test can tell that the
// machine does not allow it.
small_tmpfs::small_tmpfs(const fs::path& dir, std::string_view size) : dir_(dir) {
    const std::string options = "size=" + std::string(size) + ",mode=0755";
    ok_ = ::mount("vesk-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!ok_) {
        why_ = std::string("cannot mount a small tmpfs here (") + std::strerror(errno) +
               "): needs root and a mount namespace that allows it";
    }
}

small_tmpfs::~small_tmpfs() noexcept {
    // MNT_DETACH takes the mount out of the tree even while files on it are open, where a plain
    // unmount would fail with EBUSY.
    if (ok_) {
        ::umount2(dir_.c_str(), MNT_DETACH);
    }
}

// A remount ignores source and type, hence the null pointers. It fails while a file there is open
// for writing.
bool small_tmpfs::make_read_only() const noexcept {
    return ::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// Writes until the file system refuses, so `file` must lie on a small one such as small_tmpfs;
// elsewhere this would use up the disk. Single bytes follow the blocks to take whatever room is
// too small for a block.
void fill_up(const fs::path& file) {
    const vesk::fd_guard fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        throw std::runtime_error("cannot create " + file.string());
    }
    const std::string block(4096, 'f');
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    const std::string small(1, 'f');
    while (::write(fd.get(), small.data(), small.size()) > 0) {
    }
}

void make_writable(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return;
    }
    // The directory itself comes first, as it cannot be listed without these rights. In the loop
    // each entry is changed before increment() enters it, so locked subdirectories open in time.
    // Errors are passed over, and one in the walk itself ends it early.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

// Reaching a path takes search permission on each directory above it: with /tmp/a at 0700,
// /tmp/a/b is out of reach even at 0755.
bool others_can_enter(const fs::path& dir) {
    for (auto p = fs::absolute(dir); !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        // The root is its own parent and never becomes empty, so the loop needs this way out.
        if (p == p.parent_path()) {
            break;
        }
    }
    return true;
}

// Throws when the line is not JSON or lacks either key, unlike printed_messages, which skips such
// lines.
std::string context_of(const std::string& line) {
    return nlohmann::json::parse(line).at("hookSpecificOutput").at("additionalContext");
}

std::vector<printed_message> printed_messages(const std::string& out) {
    std::vector<printed_message> messages;
    std::size_t start = 0;
    // Only lines ended by a newline count, so a tail cut off when the child was killed is left
    // out.
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        // With false as the last argument, text that is not JSON gives a discarded value instead
        // of an exception, and is_object() is false for it.
        auto json = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
        if (!json.is_object() || !json.contains("hookSpecificOutput")) {
            continue;
        }
        const std::string context = json["hookSpecificOutput"].value("additionalContext", "");
        // A complete line whose context a host cannot read is the tool's fault: it throws.
        for (auto& m : parse_context(context).messages) {
            messages.push_back({std::move(m.sender), std::move(m.body)});
        }
    }
    return messages;
}

// Maps each path relative to `root` to its content or kind, so two equal snapshots mean that no
// name, file content or link target differs. Permissions and times are not recorded.
std::map<std::string, std::string> snapshot(const fs::path& root,
                                            const std::vector<fs::path>& skip) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Paths are compared as written, so `skip` must spell them beginning with `root` as given.
        // For a directory, everything below it is left out too.
        if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
            it.disable_recursion_pending();
            continue;
        }
        // Written by any lookup: the cache and the list of unknown sessions.
        const auto name = it->path().filename();
        if (name == ".session-cache" || name == ".session-unknown") {
            continue;
        }
        auto rel = fs::relative(it->path(), root).string();
        // symlink_status does not follow links, so a link is recorded by its target, even a
        // dangling one, and not by the content behind it.
        const auto type = it->symlink_status().type();
        files[rel] = type == fs::file_type::directory ? "<dir>"
                     : type == fs::file_type::symlink
                         ? "<link to " + fs::read_symlink(it->path()).string() + ">"
                     : type == fs::file_type::regular ? read_text(it->path())
                                                      : "<special>";
    }
    return files;
}

} // namespace vesk_test
