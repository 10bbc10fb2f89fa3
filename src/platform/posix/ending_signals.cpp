/*
 * Defers SIGINT, SIGTERM and SIGHUP while the run has children. A handler records the last such
 * signal, and restoring the saved actions raises it again, so the run ends by that signal after
 * its cleanup.
 */
#include "platform/posix/ending_signals.h"

#include <csignal>

namespace {

const int ENDING[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t noted = 0;
// Guards against a second note_ending_signals overwriting previous with the run's own handler.
bool noting = false;
struct sigaction previous[sizeof ENDING / sizeof ENDING[0]];

void note(int signal_number) {
    noted = signal_number;
}

} // namespace

void note_ending_signals() {
    if (noting)
        return;
    noting = true;
    noted = 0;
    struct sigaction action = {};
    action.sa_handler = note;
    // No SA_RESTART: a wait in poll or waitpid returns, and the run looks at what was noted.
    sigemptyset(&action.sa_mask);
    for (unsigned i = 0; i < sizeof ENDING / sizeof ENDING[0]; ++i) {
        sigaction(ENDING[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN)
            sigaction(ENDING[i], &action, nullptr);
    }
}

int ending_signal() {
    return noted;
}

void take_ending_signals() {
    if (!noting)
        return;
    noting = false;
    for (unsigned i = 0; i < sizeof ENDING / sizeof ENDING[0]; ++i)
        sigaction(ENDING[i], &previous[i], nullptr);
    const int signal_number = noted;
    noted = 0;
    if (signal_number == 0)
        return;
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    // Were the signal blocked in the mask, raise would only leave it pending instead of ending the
    // run now.
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
}
