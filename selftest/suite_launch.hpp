// Starting a build of the suite as a child process the way every self-test does: in a private
// TMPDIR that goes with its owner whatever happens, tagged so that what the run leaves behind
// can be found, without colour; and the one reading of the report's last line. Throws
// std::system_error when the private folder cannot be made.
#pragma once

#include "support/process.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace hook_chain::selftest {

// A fresh folder <temp>/<prefix>-XXXXXX, removed with everything in it when the owner goes,
// also when a test throws.
class private_tmp {
public:
    explicit private_tmp(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
        }
        path_ = pattern;
    }
    ~private_tmp() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    private_tmp(const private_tmp&) = delete;
    private_tmp& operator=(const private_tmp&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// The suite at `suite` with `args`, run with `tmp` as its TMPDIR and `tag_name` set to the
// folder's name in its environment, which every process it starts inherits.
inline child_command suite_command(const std::filesystem::path& suite,
                                   std::vector<std::string> args, const std::filesystem::path& tmp,
                                   const std::string& tag_name) {
    child_command command{suite, std::move(args), {}};
    command.set_env("TMPDIR", tmp.string())
        .set_env(tag_name, tmp.filename().string())
        .set_env("NO_COLOR", "1");
    return command;
}

// "NAME=value" of the tag that suite_command gives the processes of a run in `tmp`.
inline std::string suite_tag(const std::filesystem::path& tmp, const std::string& tag_name) {
    return tag_name + "=" + tmp.filename().string();
}

// The last line of a printed report, which the suite promises to be its summary: the text
// after the last line break but the final one. A report that does not end with a line break
// says so.
inline std::string last_line_of(std::string_view out) {
    const bool closed = out.ends_with('\n');
    if (closed) {
        out.remove_suffix(1);
    }
    const auto start = out.rfind('\n');
    std::string line(out.substr(start == std::string_view::npos ? 0 : start + 1));
    return closed ? line : line + " (no line break at the end)";
}

} // namespace hook_chain::selftest
