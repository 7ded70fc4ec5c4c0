#include "sandbox.hpp"

#include "journal.hpp"
#include "text.hpp"
#include "tool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

[[noreturn]] void fail_on(const std::string& what, const fs::path& path, int error = errno) {
    throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

void make_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw std::system_error(error, "cannot create " + dir.string());
}

// Removal must not stop at a directory the tool (or a test) made read-only.
void remove_tree(const fs::path& root) noexcept {
    std::error_code error;
    fs::remove_all(root, error);
    if (!error)
        return;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root, error);
}

} // namespace

SandboxHome::SandboxHome(fs::path path)
    : path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})), exceptions_at_start_(other.exceptions_at_start_) {}

SandboxHome::~SandboxHome() {
    if (path_.empty())
        return;
    const bool failing = std::uncaught_exceptions() > exceptions_at_start_;
    if (failing && run_settings().keep_failed_sandboxes) {
        if (CaseJournal* journal = current_journal()) {
            journal->kept_sandboxes.push_back(path_);
            return;
        }
    }
    remove_tree(path_);
}

std::string host_settings_text(std::string_view tool_path) {
    // The path goes in as it is, without JSON escaping, as the host's own installer writes it.
    const std::string p(tool_path);
    return R"({"env":{"VESK":")" + p + R"(","LIVE":")" + p + R"( live"},"hooks":{}})";
}

std::string agent_info_text(std::string_view agent, std::string_view session, unsigned pid) {
    nlohmann::ordered_json info;
    info["vesk_id"] = agent;
    info["started"] = "12:00:00 PDT";
    info["mode"] = "listen";
    info["pid"] = static_cast<std::uint32_t>(pid);
    info["session_id"] = session;
    info["state"] = "listener";
    return info.dump();
}

SandboxHome setup_home() {
    std::error_code error;
    const fs::path parent = fs::temp_directory_path(error);
    if (error)
        throw std::system_error(error, "cannot find the temporary directory");
    std::string pattern = (parent / "hook_chain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail_on("cannot create temporary directory", pattern);
    SandboxHome home{fs::path(pattern)};

    const fs::path claude = home.path() / ".claude";
    make_directories(claude);
    std::string tool = tool_path().string();
    std::replace(tool.begin(), tool.end(), '\\', '/');
    write_file(claude / "settings.json", host_settings_text(tool));
    write_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_text);
    return home;
}

fs::path create_perch(const fs::path& home, std::string_view agent, std::string_view session) {
    const fs::path perch = home / ".zop" / "veskery" / agent;
    make_directories(perch / "inbox");
    write_file(perch / "info.json",
               agent_info_text(agent, session, static_cast<unsigned>(::getpid())));
    write_file(perch / "ready", "");
    return perch;
}

void write_file(const fs::path& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail_on("cannot write", file);
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail_on("cannot write", file, error);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        fail_on("cannot write", file);
}

std::string read_text_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fail_on("cannot read", file);
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            fail_on("cannot read", file, error);
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text))
        fail_on("cannot read as UTF-8 text", file, EILSEQ);
    return text;
}

bool marker_exists(const fs::path& file) noexcept {
    struct stat info;
    return ::stat(file.c_str(), &info) == 0;
}

} // namespace hook_chain
