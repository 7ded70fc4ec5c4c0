#include "sandbox.hpp"

#include "files.hpp"
#include "journal.hpp"
#include "setup_error.hpp"
#include "text.hpp"
#include "tool_path.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Sandbox steps fail for reasons of the machine, never of the tool.
void make_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw setup_error(error, "cannot create " + dir.string());
    }
}

void write_sandbox_file(const fs::path& file, std::string_view content) {
    if (const std::error_code error = write_whole_file(file, content)) {
        throw setup_error(error, "cannot write " + file.string());
    }
}

} // namespace

void remove_sandbox(const fs::path& root) noexcept {
    std::error_code error;
    fs::remove_all(root, error);
    if (!error) {
        return;
    }
    // Removal must not stop at a directory the tool (or a test) made read-only.
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(root, error);
}

SandboxHome::SandboxHome(fs::path path)
    : path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept
    : path_(std::exchange(other.path_, {})), exceptions_at_start_(other.exceptions_at_start_) {}

SandboxHome::~SandboxHome() {
    if (path_.empty()) {
        return;
    }
    // With --keep the runner decides, once the case's verdict (flags included) is known,
    // whether the sandbox stays: it is only handed over here.
    case_journal* journal = current_journal();
    if (journal != nullptr && journal->keep_failing_sandboxes) {
        try {
            journal->kept_sandboxes.push_back(path_);
            return;
        } catch (...) {
            // No memory to record it: a sandbox nobody hears of is not kept.
        }
    }
    remove_sandbox(path_);
}

std::string host_settings_text(std::string_view tool_path) {
    // The host's installer writes the path as it is, with forward slashes. Escaping only what
    // JSON cannot carry raw keeps every ordinary path byte for byte as the installer has it.
    std::string p;
    p.reserve(tool_path.size());
    for (const char c : tool_path) {
        switch (c) {
        case '\\':
            p += '/';
            break;
        case '"':
            p += "\\\"";
            break;
        case '\b':
            p += "\\b";
            break;
        case '\f':
            p += "\\f";
            break;
        case '\n':
            p += "\\n";
            break;
        case '\r':
            p += "\\r";
            break;
        case '\t':
            p += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                p += escaped;
            } else {
                p += c;
            }
        }
    }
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
    // Only TMPDIR is read, as mktemp(1) does; an empty one counts as unset.
    const char* tmpdir = std::getenv("TMPDIR");
    const bool set = tmpdir != nullptr && *tmpdir != '\0';
    fs::path parent = set ? fs::path(tmpdir) : fs::path("/tmp");
    // The sandbox is the tool's HOME: a relative one would move with the tool's working folder.
    std::error_code error;
    if (const fs::path absolute = fs::absolute(parent, error); !error) {
        parent = absolute;
    }
    std::string pattern = (parent / "hook_chain-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw setup_error(errno, std::generic_category(),
                          "cannot make a sandbox under " + parent.string() +
                              (set ? " (TMPDIR)" : " (TMPDIR unset)"));
    }
    SandboxHome home{fs::path(pattern)};

    const fs::path claude = home.path() / ".claude";
    make_directories(claude);
    write_sandbox_file(claude / "settings.json", host_settings_text(tool_path().string()));
    write_sandbox_file(claude / "LIVE_AGENT_IDS.json", live_agent_ids_text);
    return home;
}

fs::path create_perch(const fs::path& home, std::string_view agent, std::string_view session) {
    const fs::path perch = home / ".zop" / "veskery" / agent;
    make_directories(perch / "inbox");
    write_sandbox_file(perch / "info.json",
                       agent_info_text(agent, session, static_cast<unsigned>(::getpid())));
    write_sandbox_file(perch / "ready", "");
    return perch;
}

} // namespace hook_chain
