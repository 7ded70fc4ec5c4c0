#include "sandbox.hpp"

#include "files.hpp"
#include "journal.hpp"
#include "setup_error.hpp"
#include "text.hpp"
#include "tool_path.hpp"
#include "tree_removal.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace hook_chain {
namespace {

// Sandbox steps fail for reasons of the machine, or of a tool that left something in the way
// of a later step; the message says which.
void make_directories(const fs::path& dir) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw setup_error(error, "cannot create " + dir.string() + what_is_in_the_way(dir / "."));
    }
}

void write_sandbox_file(const fs::path& file, std::string_view content) {
    if (const std::error_code error = write_whole_file(file, content)) {
        throw setup_error(error, "cannot write " + file.string() + what_is_in_the_way(file));
    }
}

// Removing a sandbox that takes longer than this is worth a line in the report.
constexpr auto long_cleanup = std::chrono::seconds{1};

} // namespace

void remove_sandbox(const fs::path& root) noexcept {
    const tree_removal removal = remove_tree(root);
    case_journal* journal = current_journal();
    if (journal == nullptr) {
        return;
    }
    try {
        journal->mounts_found.insert(journal->mounts_found.end(), removal.mounts.begin(),
                                     removal.mounts.end());
        if (!removal.error) {
            journal->removed.push_back(root);
        } else {
            const std::string reason = removal.error.message();
            journal->left_on_disk.push_back(
                {root, removal.failed_at == root
                           ? reason
                           : "cannot remove " + removal.failed_at.string() + ": " + reason});
        }
        if (removal.took >= long_cleanup) {
            journal->cleanup_notes.push_back("removing the sandbox " + root.string() + " took " +
                                             duration_text(removal.took) + " (" +
                                             std::to_string(removal.entries) + " entries)");
        }
    } catch (...) {
        // No memory to say it: the sandbox stays unnamed.
    }
}

SandboxHome::SandboxHome(fs::path path) : path_(std::move(path)) {}

SandboxHome::SandboxHome(SandboxHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}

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
            // What stays on disk for inspection holds nothing of another file system that a
            // later rm -rf of it would reach.
            const std::vector<std::string> mounts = detach_mounts_below(path_);
            journal->mounts_found.insert(journal->mounts_found.end(), mounts.begin(), mounts.end());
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
    // Without a symbolic link on its way either: the suite reads the sandbox's files without
    // following any (files.hpp), so that a tool cannot point a read outside.
    std::error_code error;
    if (const fs::path canonical = fs::canonical(parent, error); !error) {
        parent = canonical;
    } else if (const fs::path absolute = fs::absolute(parent, error); !error) {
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
    const std::string info = agent_info_text(agent, session, static_cast<unsigned>(::getpid()));
    write_sandbox_file(perch / "info.json", info);
    write_sandbox_file(perch / "ready", "");
    record_fixture("perch " + perch.lexically_relative(home).string() +
                   ": inbox/, ready, info.json " + info);
    return perch;
}

} // namespace hook_chain
