// Running a build of the suite as a child process, in a private TMPDIR, and reading its
// report; the fixture fails a test that leaves a sandbox or a process behind.
#pragma once

#include "support/process.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace hook_chain::selftest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SuiteRun {
    std::string out;
    std::string err;
    int status;

    std::string last_line() const {
        std::string text = out;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text.substr(text.rfind('\n') + 1);
    }
    bool says(std::string_view text) const { return out.find(text) != std::string::npos; }
    std::vector<std::string> cases_marked(std::string_view word) const {
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with(word))
                names.push_back(line.substr(7, line.find(" (") - 7));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Processes still carrying `tag` in their environment: anything the suite left running.
inline std::vector<pid_t> processes_tagged(const std::string& tag) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::ifstream stat(entry.path() / "stat");
        std::string env((std::istreambuf_iterator<char>(environ)), {}), state;
        std::getline(stat, state);
        const bool zombie = state.find(") Z ") != std::string::npos;
        if (!zombie && env.find(tag) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

// Children of this process that exited and were never reaped.
inline std::size_t zombie_children() {
    std::size_t count = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state, parent;
        fields >> state >> parent;
        count += state == "Z" && parent == self;
    }
    return count;
}

class SuiteRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "hook_chain_runner-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        tmp = pattern;
        tag = "HOOK_CHAIN_RUNNER_TAG=" + tmp.filename().string();
    }
    void TearDown() override {
        // Nothing may be left: no sandbox in the suite's TMPDIR, no process it started.
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().starts_with("hook_chain-"))
                left.push_back(entry.path());
        EXPECT_EQ(left, std::vector<std::string>{});
        std::vector<pid_t> running;
        for (int i = 0; i < 300 && !(running = processes_tagged(tag)).empty(); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running, std::vector<pid_t>{});
        fs::remove_all(tmp);
    }

    SuiteRun run(const std::string& suite, std::vector<std::string> args,
                 std::vector<std::pair<std::string, std::string>> env = {}) {
        Command command{suite, std::move(args), std::move(env)};
        command.set_env("TMPDIR", tmp.string())
            .set_env("HOOK_CHAIN_RUNNER_TAG", tmp.filename().string())
            .set_env("NO_COLOR", "1");
        // A hang guard only: 1,400 cases under the sanitizers on a busy machine take minutes.
        const Completion done = run_process(command, "", 540s);
        EXPECT_FALSE(done.timed_out);
        return {done.out, done.err, done.exit_code};
    }

    fs::path tmp;
    std::string tag;
};

// Parses `file` with a real XML parser.
inline bool well_formed_xml(const fs::path& file) {
    Command python{"/usr/bin/python3",
                   {"-c", "import sys, xml.dom.minidom as m; m.parse(sys.argv[1])", file.string()},
                   {}};
    const Completion done = run_process(python, "");
    if (done.exit_code != 0)
        ADD_FAILURE() << done.err;
    return done.exit_code == 0;
}

} // namespace hook_chain::selftest
