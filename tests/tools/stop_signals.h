#pragma once

#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <csignal>

namespace installer_tests {

// A tool that serves until it is told to stop takes SIGTERM, SIGINT and
// SIGHUP as events on the returned descriptor rather than dying of them, so
// its servers are stopped by their owners' destructors and leave nothing
// running behind them. The death of the program that started it (a test
// runner killed by its time limit) comes as a SIGTERM too.
inline int take_stop_signals_as_events() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    return signalfd(-1, &stops, SFD_CLOEXEC);
}

}  // namespace installer_tests
