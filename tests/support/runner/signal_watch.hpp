// The signal watch: SIGINT, SIGTERM and SIGHUP (a closed terminal) end the run cleanly. The
// interrupt flag lives here only. Throws std::system_error when its thread cannot start.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

namespace hook_chain {

// Waits for the signals on a thread of its own; they are blocked everywhere else, so no handler
// ever runs in the middle of a case. They stay blocked after the watch ends: an interrupt that
// arrives while the report is printed must not cut it short. A first signal stops the running
// tools and lets the runner report; a second ends the process at once, with every tool.
class interrupt_watch {
public:
    interrupt_watch();
    ~interrupt_watch();
    interrupt_watch(const interrupt_watch&) = delete;
    interrupt_watch& operator=(const interrupt_watch&) = delete;

    bool interrupted() const noexcept { return interrupted_; }

private:
    void watch();

    sigset_t signals_;
    std::atomic<bool> finishing_{false}, interrupted_{false};
    std::thread thread_;
};

} // namespace hook_chain
