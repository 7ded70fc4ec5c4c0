// Where the tool keeps its data: the data home taken from the environment, the agents directory
// and the files of one agent's perch, and which names and session ids can name an agent. Throws
// std::runtime_error when no data home is configured or it is missing, and std::invalid_argument
// for an agent name that is not one safe path component.
#pragma once

#include <filesystem>
#include <string_view>

namespace vesk {

inline constexpr std::string_view agents_dir_name = "veskery";
inline constexpr std::string_view session_cache_name = ".session-cache";
inline constexpr std::string_view unknown_sessions_name = ".session-unknown";
inline constexpr std::string_view info_file_name = "info.json";
inline constexpr std::string_view inbox_dir_name = "inbox";
inline constexpr std::string_view spool_file_name = "spool.db";
inline constexpr std::string_view idle_marker_name = ".idle-ready";
inline constexpr std::string_view messages_marker_name = ".has-messages";

// The data home: `zop_home` when set and non-empty, else `<home>/.zop`. Either may be null.
std::filesystem::path data_home_from_env(const char* zop_home, const char* home);

// True for a name that can only ever mean one entry inside a directory: letters, digits, '.',
// '_' and '-', not starting with '.', at most 255 bytes. Everything that names a perch passes
// through here before it touches the file system.
bool is_safe_component(std::string_view name) noexcept;

// Why `name` is not a safe component, for error messages; empty when it is one.
std::string_view unsafe_component_reason(std::string_view name) noexcept;

// Whether a session id can name an agent: 1 to 256 bytes, no control characters.
bool usable_session(std::string_view id) noexcept;

class data_home {
public:
    explicit data_home(std::filesystem::path root)
        : root_(std::move(root)), agents_dir_(root_ / agents_dir_name) {}

    // The same home with its agents directory named by a path without symbolic links. Homes
    // are often reached through links (a home on another disk), and these are followed here,
    // once, so that everything below the agents directory can refuse to be a link. Throws
    // std::runtime_error naming what is missing.
    data_home resolved() const;

    const std::filesystem::path& root() const noexcept { return root_; }
    const std::filesystem::path& agents_dir() const noexcept { return agents_dir_; }
    std::filesystem::path session_cache() const { return agents_dir_ / session_cache_name; }
    std::filesystem::path unknown_sessions() const { return agents_dir_ / unknown_sessions_name; }
    // Throws std::invalid_argument unless `agent` is a safe component.
    std::filesystem::path perch(std::string_view agent) const;

private:
    data_home(std::filesystem::path root, std::filesystem::path agents_dir)
        : root_(std::move(root)), agents_dir_(std::move(agents_dir)) {}

    std::filesystem::path root_;
    std::filesystem::path agents_dir_;
};

} // namespace vesk
