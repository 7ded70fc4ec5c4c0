// Running a build of the suite as a child process, in a private TMPDIR, and reading its
// reports: the JUnit file for which case ended how, the printed report for the rest. The
// fixture fails a test that leaves a sandbox or a process behind.
#pragma once

#include "junit_report.hpp"
#include "leftovers.hpp"
#include "suite_launch.hpp"
#include "support/process.hpp"
#include "time_scale.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace hook_chain::selftest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct suite_run {
    std::string out;
    std::string err;
    int status;
    std::optional<junit_report> junit; // none when the run wrote no JUnit file

    std::string last_line() const { return last_line_of(out); }
    bool says(std::string_view text) const { return out.find(text) != std::string::npos; }
    // The cases that ended with `result`, sorted; a failure of the test when there is no report.
    std::vector<std::string> cases(junit_result result) const {
        if (!junit) {
            ADD_FAILURE() << "the run wrote no JUnit report";
            return {};
        }
        return junit->names(result);
    }
};

// Reads the JUnit report at `file`; a failure of the test when it is missing or malformed.
inline std::optional<junit_report> junit_of(const fs::path& file) {
    try {
        return read_junit(file);
    } catch (const junit_error& error) {
        ADD_FAILURE() << error.what();
        return std::nullopt;
    }
}

// Children of this process that exited and were never reaped.
inline std::size_t zombie_children() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const process_status status = process_status_of(std::stoi(name));
        count += status.state == 'Z' && status.parent == ::getpid();
    }
    return count;
}

// An environment for posix_spawn: `first`, then this process's own variables.
class spawn_env {
public:
    explicit spawn_env(std::vector<std::string> first) : text_(std::move(first)) {
        for (char** e = environ; *e; ++e) {
            text_.emplace_back(*e);
        }
        for (auto& e : text_) {
            pointers_.push_back(e.data());
        }
        pointers_.push_back(nullptr);
    }
    spawn_env(const spawn_env&) = delete;
    spawn_env& operator=(const spawn_env&) = delete;

    char** data() { return pointers_.data(); }

private:
    std::vector<std::string> text_;
    std::vector<char*> pointers_;
};

class suite_run_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        private_.emplace("hook_chain_runner");
        tmp = private_->path();
        tag = suite_tag(tmp, tag_name);
    }
    void TearDown() override {
        // Nothing may be left: no sandbox in the suite's TMPDIR, no process it started.
        EXPECT_EQ(sandboxes_left(tmp), std::vector<std::string>{});
        EXPECT_EQ(processes_tagged_after_grace(tag), std::vector<pid_t>{});
        private_.reset();
    }

    // Runs `suite` with `args`, adding a --junit file in `tmp` when `args` name none. `env`
    // comes last, so a test can give the suite another TMPDIR. A `launcher` (a program and its
    // first words) starts the suite when given, as `launcher... suite args...`.
    suite_run run(const std::string& suite, std::vector<std::string> args,
                  std::vector<std::pair<std::string, std::string>> env = {},
                  std::vector<std::string> launcher = {}) {
        fs::path junit_file;
        if (const auto at = std::find(args.begin(), args.end(), "--junit");
            at != args.end() && at + 1 != args.end()) {
            junit_file = *(at + 1);
        } else {
            junit_file = tmp / ("report-" + std::to_string(++runs_) + ".xml");
            args.insert(args.end(), {"--junit", junit_file.string()});
        }
        child_command command =
            suite_command(suite, with_scaled_limits(std::move(args)), tmp, tag_name);
        for (auto& [name, value] : env) {
            command.set_env(std::move(name), std::move(value));
        }
        if (!launcher.empty()) {
            launcher.push_back(command.program.string());
            command.args.insert(command.args.begin(), launcher.begin() + 1, launcher.end());
            command.program = launcher.front();
        }
        // A hang guard only: 1,400 cases on a machine whose cores are busy twice over took 500 s.
        const completion done = run_process(command, "", scaled(900s));
        EXPECT_FALSE(done.timed_out);
        // Only a regular file is read back: a test may point the report at a FIFO or a device.
        return {done.out, done.err, done.exit_code,
                fs::is_regular_file(junit_file) ? junit_of(junit_file) : std::nullopt};
    }

    fs::path tmp;
    std::string tag;

private:
    static inline const std::string tag_name = "HOOK_CHAIN_RUNNER_TAG";
    std::optional<private_tmp> private_;
    int runs_ = 0;
};

} // namespace hook_chain::selftest
