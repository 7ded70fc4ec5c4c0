// The sandbox home a case runs the tool in: a fresh temporary directory laid out like a user's
// home with the hook host configured and one agent registered. Every failure throws
// setup_error naming the path: the machine, not the tool, could not make the sandbox.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hook_chain {

// Owns one temporary directory; releasing the handle removes it with everything inside. When
// the case's journal keeps failing sandboxes (--keep), the handle only hands the directory to
// the journal, with any mount in it detached: the runner keeps or removes it once the case's
// verdict is known.
class SandboxHome {
public:
    explicit SandboxHome(std::filesystem::path path);
    SandboxHome(SandboxHome&& other) noexcept;
    SandboxHome& operator=(SandboxHome&&) = delete;
    ~SandboxHome();

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a fresh home with `.claude/settings.json` and `.claude/LIVE_AGENT_IDS.json` under
// $TMPDIR (/tmp when it is unset or empty).
SandboxHome setup_home();

// Removes a sandbox whatever the tool left in it (read-only folders, links out, very deep
// trees; see tree_removal.hpp), never crossing into a mount. In a case, the journal hears of a
// sandbox that stays on disk, of each mount point found and of a removal that took long.
void remove_sandbox(const std::filesystem::path& home) noexcept;

// Registers `agent` under `<home>/.zop/veskery/<agent>` with `inbox/`, `info.json` and `ready`,
// and returns that perch path.
std::filesystem::path create_perch(const std::filesystem::path& home, std::string_view agent,
                                   std::string_view session);

// The exact texts written into the sandbox. The settings carry the tool's path with forward
// slashes, and with `"` and control characters escaped so that the file stays JSON.
std::string host_settings_text(std::string_view tool_path);
std::string agent_info_text(std::string_view agent, std::string_view session, unsigned pid);
inline constexpr std::string_view live_agent_ids_text = R"({"ids":[],"last_used":""})";

} // namespace hook_chain
