/*
 * Turns signals into a flag and calls made on one thread: the constructor blocks them and starts
 * it, the destructor wakes it with SIGUSR1 and joins.
 */
#include "signal_watch.hpp"

#include "../process.hpp"
#include "../runner.hpp"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace hook_chain {

interrupt_watch::interrupt_watch() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    sigaddset(&signals_, SIGUSR1);
    // Blocked before the thread starts, since it inherits this mask and sigwait needs the signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this] { watch(); });
}

interrupt_watch::~interrupt_watch() {
    // Set before the wake-up; otherwise the watcher could take SIGUSR1 for a stray one, wait again
    // and never be joined.
    finishing_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
}

void interrupt_watch::watch() {
    for (;;) {
        int signal = 0;
        if (sigwait(&signals_, &signal) != 0 || finishing_) {
            return;
        }
        if (signal == SIGUSR1) {
            continue;
        }
        if (interrupted_) {
            // A second interrupt means now, but no tool, nor anything it left behind, may
            // outlive the suite.
            interrupt_children();
            end_descendants();
            std::_Exit(exit_interrupted);
        }
        interrupted_ = true;
        interrupt_children();
        std::fputs("interrupted: stopping the running tools and cleaning up\n", stderr);
    }
}

} // namespace hook_chain
