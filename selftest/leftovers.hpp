// What a run of the suite may have left behind: sandboxes in its TMPDIR and processes still
// carrying the run's tag in their environment. Reads /proc; throws only std::bad_alloc and
// std::filesystem::filesystem_error when `tmp` cannot be listed.
#pragma once

#include "support/containment.hpp"
#include "time_scale.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace hook_chain::selftest {

// Processes still carrying `tag` in their environment: anything the suite left running.
inline std::vector<pid_t> processes_tagged(const std::string& tag) {
    namespace fs = std::filesystem;
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        const std::string env((std::istreambuf_iterator<char>(environ)), {});
        const pid_t pid = std::stoi(name);
        const char state = process_status_of(pid).state;
        if (state != 0 && state != 'Z' && env.find(tag) != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

// The same, after giving the kernel up to three seconds (times the shared factor) to deliver
// the signals that the suite sends a tool's process group when the tool exits.
inline std::vector<pid_t> processes_tagged_after_grace(const std::string& tag) {
    std::vector<pid_t> running = processes_tagged(tag);
    for (int i = 0; i < 300 * time_scale() && !running.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        running = processes_tagged(tag);
    }
    return running;
}

// `pid` and its command name, as a report names a process left behind.
inline std::string process_text(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return std::to_string(pid) + " (" + name + ")";
}

// Sandboxes left in `tmp`, the TMPDIR the suite ran with.
inline std::vector<std::string> sandboxes_left(const std::filesystem::path& tmp) {
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        if (entry.path().filename().string().starts_with("hook_chain-")) {
            left.push_back(entry.path());
        }
    }
    return left;
}

} // namespace hook_chain::selftest
