#include "support/check.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/journal.hpp"
#include "support/sandbox.hpp"
#include "support/setup_error.hpp"
#include "support/tool.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <set>
#include <source_location>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace hook_chain;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string() + (entry.is_directory() ? "/" : ""));
    }
    return names;
}

// Runs `body` in a child process as an ordinary user (nobody when this process is root, whom
// no mode stops) and returns its exit status: `body`'s result, 99 when the child could not
// become that user.
template <typename Body> int as_ordinary_user(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(99);
        }
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A folder every user may write in, removed with everything inside when the test ends; under
// `base`, the temporary folder by default.
class shared_scratch {
public:
    explicit shared_scratch(const fs::path& base = fs::temp_directory_path()) {
        std::string pattern = (base / "hook_chain_shared-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0777) != 0) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        }
        path_ = pattern;
    }
    ~shared_scratch() { remove_sandbox(path_); }
    shared_scratch(const shared_scratch&) = delete;
    shared_scratch& operator=(const shared_scratch&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

} // namespace

TEST(remove_sandbox, repairs_modes_without_ever_following_a_link_out_of_the_sandbox) {
    const shared_scratch scratch;
    const fs::path outside = scratch.path() / "outside", sandbox = scratch.path() / "sandbox";
    // The tool locked a folder and left links to a folder elsewhere, inside it and beside it.
    const int status = as_ordinary_user([&] {
        const fs::path locked = sandbox / "locked";
        if (::mkdir(outside.c_str(), 0500) != 0 || ::mkdir(sandbox.c_str(), 0700) != 0 ||
            ::mkdir(locked.c_str(), 0700) != 0 ||
            ::symlink(outside.c_str(), (locked / "link").c_str()) != 0 ||
            ::symlink(outside.c_str(), (sandbox / "link").c_str()) != 0 ||
            ::chmod(locked.c_str(), 0) != 0) {
            return 2;
        }
        remove_sandbox(sandbox);
        return 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox))) << "the sandbox was not removed";
    EXPECT_EQ(mode_of(outside), 0500u) << "the repair changed a folder outside the sandbox";
}

TEST(remove_sandbox, a_sandbox_that_cannot_be_removed_is_named_with_the_reason) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to put a folder of another user into the sandbox";
    }
    const shared_scratch scratch;
    const fs::path sandbox = scratch.path() / "sandbox";
    // A folder of root's, with a file in it, inside the ordinary user's sandbox.
    ASSERT_EQ(::mkdir(sandbox.c_str(), 0700), 0);
    ASSERT_EQ(::chown(sandbox.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::mkdir((sandbox / "root").c_str(), 0755), 0);
    write_file(sandbox / "root" / "file", "");
    const int status = as_ordinary_user([&] {
        case_journal journal;
        {
            journal_scope scope(journal);
            remove_sandbox(sandbox);
        }
        const std::vector<sandbox_left> expected{
            {sandbox,
             "cannot remove " + (sandbox / "root" / "file").string() + ": Permission denied"}};
        return journal.left_on_disk == expected ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "left_on_disk does not name the sandbox with the reason";
    EXPECT_TRUE(fs::exists(sandbox / "root" / "file"));
    // Outside a case there is no journal to tell, and nothing breaks.
    EXPECT_EQ(as_ordinary_user([&] {
                  remove_sandbox(sandbox);
                  return 0;
              }),
              0);
}

TEST(setup_home, writes_the_host_files_byte_for_byte) {
    const SandboxHome home = setup_home();
    EXPECT_EQ(read_text_file(home.path() / ".claude" / "settings.json"),
              R"({"env":{"VESK":")" + tool_path().string() + R"(","LIVE":")" +
                  tool_path().string() + R"( live"},"hooks":{}})");
    EXPECT_EQ(read_text_file(home.path() / ".claude" / "LIVE_AGENT_IDS.json"),
              R"({"ids":[],"last_used":""})");
    EXPECT_EQ(entries(home.path()), std::set<std::string>{".claude/"});
}

TEST(setup_home, settings_carry_the_path_with_forward_slashes_and_stay_json) {
    const struct {
        std::string path;
        std::string written; // the path as it appears between the quotes
    } cases[] = {
        // Ordinary paths go in byte for byte, spaces and all.
        {"C:/Program Files/vesk.exe", "C:/Program Files/vesk.exe"},
        {"/opt/vesk ümlaut/vesk", "/opt/vesk ümlaut/vesk"},
        // Backslashes become forward slashes, never escapes.
        {R"(C:\Program Files\vesk\vesk.exe)", "C:/Program Files/vesk/vesk.exe"},
        // What JSON cannot carry raw is escaped.
        {"/opt/a\"b/vesk", R"(/opt/a\"b/vesk)"},
        {std::string("/opt/tab\there/\x01\x1f/line\n"), R"(/opt/tab\there/\u0001\u001f/line\n)"},
    };
    for (const auto& c : cases) {
        const std::string text = host_settings_text(c.path);
        EXPECT_EQ(text, R"({"env":{"VESK":")" + c.written + R"(","LIVE":")" + c.written +
                            R"( live"},"hooks":{}})")
            << c.path;
        std::string forward = c.path;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(json["env"]["VESK"], forward);
        EXPECT_EQ(json["env"]["LIVE"], forward + " live");
    }
}

TEST(setup_home, temporary_directory_problems_are_setup_errors_naming_path_and_variable) {
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    const SandboxHome scratch = setup_home();
    const fs::path missing = scratch.path() / "missing";
    write_file(scratch.path() / "file", "");
    const struct {
        fs::path tmpdir;
        std::string message;
    } cases[] = {
        {missing, "cannot make a sandbox under " + missing.string() +
                      " (TMPDIR): No such file or directory"},
        {scratch.path() / "file", "cannot make a sandbox under " +
                                      (scratch.path() / "file").string() +
                                      " (TMPDIR): Not a directory"},
    };
    for (const auto& c : cases) {
        ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
        try {
            const SandboxHome home = setup_home();
            ADD_FAILURE() << "a sandbox was made under " << home.path();
        } catch (const setup_error& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // An empty TMPDIR is no folder of its own: the default applies.
    ::setenv("TMPDIR", "", 1);
    try {
        const SandboxHome home = setup_home();
        EXPECT_EQ(home.path().parent_path(), fs::path("/tmp"));
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    if (saved) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

TEST(setup_home, each_home_is_fresh_and_goes_away_with_its_handle) {
    fs::path first, second;
    {
        const SandboxHome a = setup_home();
        const SandboxHome b = setup_home();
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        EXPECT_TRUE(first.filename().string().starts_with("hook_chain-"));
        create_perch(a.path(), "x-agent", "s");
        // Even a read-only directory inside does not stop the removal.
        fs::permissions(a.path() / ".zop" / "veskery",
                        fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

TEST(setup_home, failing_case_removes_its_home_unless_its_journal_keeps_it) {
    fs::path removed, kept, passed;
    case_journal journal;
    {
        journal_scope scope(journal);
        try {
            const SandboxHome home = setup_home();
            removed = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        journal.keep_failing_sandboxes = true;
        try {
            const SandboxHome home = setup_home();
            kept = home.path();
            fail("boom");
        } catch (const check_failure&) {
        }
        const SandboxHome home = setup_home();
        passed = home.path();
    }
    // With the journal keeping, every home is handed over: the runner decides on the verdict.
    EXPECT_FALSE(fs::exists(removed));
    ASSERT_TRUE(fs::exists(kept));
    ASSERT_TRUE(fs::exists(passed));
    EXPECT_EQ(journal.kept_sandboxes, (std::vector<fs::path>{kept, passed}));
    remove_sandbox(kept);
    remove_sandbox(passed);
    EXPECT_FALSE(fs::exists(kept));
}

TEST(create_perch, builds_the_whole_chain_with_exactly_three_entries) {
    const SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "empty-agent", "test-session-empty-001");
    EXPECT_EQ(perch, home.path() / ".zop" / "veskery" / "empty-agent");
    EXPECT_EQ(entries(perch), (std::set<std::string>{"inbox/", "info.json", "ready"}));
    EXPECT_TRUE(fs::is_empty(perch / "inbox"));
    EXPECT_EQ(fs::file_size(perch / "ready"), 0u);
    EXPECT_FALSE(path_exists(perch / ".idle-ready"));
    EXPECT_FALSE(path_exists(perch / ".has-messages"));
    EXPECT_EQ(read_text_file(perch / "info.json"),
              agent_info_text("empty-agent", "test-session-empty-001",
                              static_cast<unsigned>(::getpid())));
}

TEST(create_perch, info_json_is_byte_exact) {
    EXPECT_EQ(
        agent_info_text("empty-agent", "test-session-empty-001", 812),
        R"({"vesk_id":"empty-agent","started":"12:00:00 PDT","mode":"listen","pid":812,"session_id":"test-session-empty-001","state":"listener"})");
    EXPECT_EQ(
        agent_info_text("a", "s", 4294967295u),
        R"({"vesk_id":"a","started":"12:00:00 PDT","mode":"listen","pid":4294967295,"session_id":"s","state":"listener"})");
}

TEST(files, markers_follow_links_and_text_must_be_utf8) {
    const SandboxHome home = setup_home();
    const fs::path marker = home.path() / ".idle-ready";
    EXPECT_FALSE(path_exists(marker));
    fs::create_symlink(home.path() / "target", marker);
    EXPECT_FALSE(path_exists(marker)); // a dangling link is no marker
    write_file(home.path() / "target", "");
    EXPECT_TRUE(path_exists(marker));

    // Bad text aborts the case at the line that read it, not inside the sandbox's code.
    write_file(home.path() / "bad", "ok\xFF");
    const auto line = std::source_location::current().line() + 2;
    try {
        read_text_file(home.path() / "bad");
        FAIL() << "invalid UTF-8 must not read as text";
    } catch (const check_failure& failure) {
        EXPECT_EQ(failure.message(), "cannot read as UTF-8 text " + (home.path() / "bad").string() +
                                         ": Invalid or incomplete multibyte or wide character");
        EXPECT_EQ(failure.where().line(), line);
        EXPECT_STREQ(failure.where().file_name(), std::source_location::current().file_name());
    }
    try {
        write_file(home.path() / "missing" / "file", "x");
        FAIL() << "writing into a missing directory must fail";
    } catch (const setup_error& error) {
        EXPECT_NE(std::string(error.what()).find("cannot write " + home.path().string()),
                  std::string::npos);
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(files, a_marker_is_absent_only_when_its_folder_says_so) {
    const SandboxHome home = setup_home();
    const fs::path perch = create_perch(home.path(), "agent", "s");
    const fs::path veskery = perch.parent_path();
    // What a tool may do to the perch after the case laid it out, and what a marker check in
    // it then says: absent, or an abort naming the path and the reason.
    const struct {
        std::string_view damage;
        std::string message; // empty: the marker is simply absent
    } cases[] = {
        {"none", ""},
        {"perch removed",
         perch.string() + " is gone: the tool removed it (looking for .idle-ready)"},
        {"veskery is a file",
         "cannot tell whether " + (perch / ".idle-ready").string() + " exists: Not a directory"},
    };
    for (const auto& c : cases) {
        if (c.damage == "perch removed") {
            fs::remove_all(perch);
        } else if (c.damage == "veskery is a file") {
            fs::remove_all(veskery);
            write_file(veskery, "in the way");
        }
        std::string message;
        try {
            EXPECT_FALSE(path_exists(perch / ".idle-ready")) << c.damage;
        } catch (const check_failure& failure) {
            message = failure.message();
        }
        EXPECT_EQ(message, c.message) << c.damage;
    }
    // The same damage keeps a later set-up step from its work, and the error says what is in
    // the way.
    try {
        create_perch(home.path(), "agent", "s");
        FAIL() << "a perch cannot be made under a file";
    } catch (const setup_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot create " + (perch / "inbox").string() + "; " +
                                                 veskery.string() +
                                                 " is a regular file, not a folder: Not a "
                                                 "directory");
    }
    try {
        write_file(perch / ".has-messages", "");
        FAIL() << "a marker cannot be written under a file";
    } catch (const setup_error& error) {
        EXPECT_EQ(std::string(error.what()), "cannot write " + (perch / ".has-messages").string() +
                                                 "; " + veskery.string() +
                                                 " is a regular file, not a folder: Not a "
                                                 "directory");
    }
    EXPECT_THROW(check_still_there(perch), check_failure);
    EXPECT_NO_THROW(check_still_there(veskery));
}

TEST(files, a_read_takes_only_a_regular_file_within_its_limit) {
    const SandboxHome home = setup_home();
    const fs::path h = home.path();
    // What a tool may leave where the suite reads a file, and what the read then says; none of
    // them may block it or make it read without end.
    ASSERT_EQ(::mkfifo((h / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", h / "zero");
    fs::create_directories(h / "real");
    write_file(h / "real" / "file", "text");
    fs::create_directory_symlink(h / "real", h / "linked");
    fs::create_directory(h / "folder");
    for (const auto& [name, size] : {std::pair{"at-limit", sandbox_read_limit},
                                     std::pair{"over-limit", sandbox_read_limit + 1}}) {
        write_file(h / name, "");
        fs::resize_file(h / name, size);
    }
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::mknod((h / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);
    }
    const std::string link = ": it, or a folder on its way, is a symbolic link, which the suite "
                             "does not follow in a sandbox";
    const struct {
        fs::path file;
        std::string message; // empty: read
    } cases[] = {
        {h / "fifo", ": it is a FIFO, not a regular file"},
        {h / "zero", link},
        {h / "linked" / "file", link},
        {h / "folder", ": it is a folder, not a regular file"},
        {h / "over-limit", ": it holds more than 16 MiB, the most the suite reads of a file"},
        {h / "at-limit", ""},
        {h / "real" / "file", ""},
        {h / "device",
         root ? ": it is a character device, not a regular file" : ": No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            const std::string text = read_text_file(c.file);
            EXPECT_EQ(c.message, "") << c.file;
            EXPECT_TRUE(text.size() == 4 || text.size() == sandbox_read_limit) << c.file;
        } catch (const check_failure& failure) {
            EXPECT_EQ(failure.message(), "cannot read " + c.file.string() + c.message);
        }
    }
}

TEST(setup_home, the_sandbox_path_has_no_link_on_its_way) {
    const SandboxHome scratch = setup_home();
    fs::create_directory_symlink(scratch.path(), scratch.path() / "tmp-link");
    const char* saved = std::getenv("TMPDIR");
    const std::string restore = saved ? saved : "";
    ::setenv("TMPDIR", (scratch.path() / "tmp-link").c_str(), 1);
    fs::path made;
    {
        const SandboxHome home = setup_home();
        made = home.path();
        // Every read in it goes through: no link to refuse on the way.
        write_file(home.path() / "file", "text");
        EXPECT_EQ(read_text_file(home.path() / "file"), "text");
    }
    if (saved) {
        ::setenv("TMPDIR", restore.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(made.parent_path(), scratch.path());
}

namespace {

// Runs `body` on a thread with a small stack, as a process with little stack runs it, and
// returns its result.
int on_small_stack(const std::function<int()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    struct call {
        const std::function<int()>* body;
        int result = -1;
    } c{&body};
    pthread_t thread;
    const auto start = [](void* arg) -> void* {
        auto* self = static_cast<call*>(arg);
        self->result = (*self->body)();
        return nullptr;
    };
    if (pthread_create(&thread, &attr, start, &c) != 0) {
        return -2;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return c.result;
}

// `depth` folders, each in the one before, below `root`; the deepest gets `deepest_mode`.
// Returns 0, or the errno of the step that failed.
int make_deep_tree(const fs::path& root, int depth, mode_t deepest_mode) {
    unique_fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; at && level < depth; ++level) {
        if (::mkdirat(at.get(), "d", 0700) != 0) {
            return errno;
        }
        if (level + 1 == depth) {
            return ::fchmodat(at.get(), "d", deepest_mode, 0) == 0 ? 0 : errno;
        }
        at = unique_fd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return at ? 0 : errno;
}

// Whether `path` is a mount point in this process's view.
bool mounted_at(const fs::path& path) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == path.string()) {
            return true;
        }
    }
    return false;
}

} // namespace

// A tree far deeper than a call stack or a descriptor table allows for one frame or one
// descriptor per level, its deepest folder locked, made and removed by an ordinary user with
// little stack and few descriptors.
TEST(remove_sandbox, a_tree_of_any_depth_goes_without_recursion_or_a_descriptor_per_level) {
    // In memory where the system has a tmpfs: the depth is the point, and a disk that discards
    // each block it frees takes minutes over forty thousand folders.
    std::error_code no_shm;
    const shared_scratch scratch(fs::is_directory("/dev/shm", no_shm) ? fs::path("/dev/shm")
                                                                      : fs::temp_directory_path());
    const struct {
        int depth;
        rlim_t descriptors;
    } cases[] = {{9000, 1024}, {30000, 64}};
    for (const auto& c : cases) {
        const fs::path sandbox = scratch.path() / ("deep-" + std::to_string(c.depth));
        const int status = as_ordinary_user([&] {
            if (::mkdir(sandbox.c_str(), 0700) != 0 || make_deep_tree(sandbox, c.depth, 0) != 0) {
                return 2;
            }
            const rlimit few{c.descriptors, c.descriptors};
            if (::setrlimit(RLIMIT_NOFILE, &few) != 0) {
                return 3;
            }
            case_journal journal;
            return on_small_stack([&] {
                journal_scope scope(journal);
                remove_sandbox(sandbox);
                return journal.left_on_disk.empty() ? 0 : 4;
            });
        });
        EXPECT_EQ(status, 0) << c.depth << " levels (-1: the removal crashed)";
        EXPECT_FALSE(fs::exists(fs::symlink_status(sandbox))) << c.depth << " levels";
    }
}

// As root a tool can mount a folder from outside into its sandbox, or over the sandbox itself;
// the removal detaches the mount, never removes anything of what it showed, and names it.
TEST(remove_sandbox, a_mount_in_the_sandbox_is_detached_and_what_it_shows_stays) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can mount a folder into a sandbox";
    }
    const shared_scratch scratch;
    const fs::path outside = scratch.path() / "outside";
    fs::create_directories(outside / "inner");
    write_file(outside / "precious", "keep me");
    write_file(outside / "inner" / "file", "me too");
    const struct {
        std::string_view name;
        fs::path mount_point; // relative to the sandbox; empty: the sandbox itself
        bool keep;
    } cases[] = {
        {"a folder in the sandbox", "home/mnt", false},
        {"deep below locked folders", "a/b/c", false},
        {"the sandbox itself", "", false},
        {"a sandbox kept for a failed case", "mnt", true},
    };
    for (const auto& c : cases) {
        const fs::path sandbox = scratch.path() / "sandbox";
        const fs::path point = c.mount_point.empty() ? sandbox : sandbox / c.mount_point;
        fs::create_directories(point);
        if (::mount(outside.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "this system refuses a bind mount: " << std::strerror(errno);
        }
        if (c.mount_point == "a/b/c") {
            fs::permissions(sandbox / "a" / "b", fs::perms::none);
        }
        case_journal journal;
        {
            journal_scope scope(journal);
            if (c.keep) {
                journal.keep_failing_sandboxes = true;
                const SandboxHome home(sandbox);
            } else {
                remove_sandbox(sandbox);
            }
        }
        EXPECT_FALSE(mounted_at(point)) << c.name;
        EXPECT_EQ(journal.mounts_found,
                  std::vector<std::string>{"mount point " + point.string() +
                                           ": detached, nothing below it removed"})
            << c.name;
        EXPECT_EQ(read_text_file(outside / "precious"), "keep me") << c.name;
        EXPECT_EQ(read_text_file(outside / "inner" / "file"), "me too") << c.name;
        EXPECT_EQ(fs::exists(sandbox), c.keep) << c.name;
        EXPECT_EQ(journal.left_on_disk, std::vector<sandbox_left>{}) << c.name;
        ::umount2(point.c_str(), MNT_DETACH); // should the test have failed
        remove_sandbox(sandbox);
    }
}
