#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal as it was before the key wait, as the wait wants it, and as the system holds
// it after the change. Every way out puts the first back; job control swaps between the two.
int keyboard_fd = -1;
struct termios saved_settings;
struct termios wait_settings;
struct termios applied_settings;
volatile sig_atomic_t settings_changed = 0;
volatile sig_atomic_t settings_applied = 0;

struct sigaction previous_actions[NSIG];
bool taken_over[NSIG];

// A foreground process may change the terminal; from the background, tcsetattr stops the
// process with SIGTTOU. A terminal that is not ours to control has no background.
bool in_foreground() {
    const pid_t group = tcgetpgrp(keyboard_fd);
    return group == -1 || group == getpgrp();
}

bool same_settings(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Whether the terminal still holds what the wait put there: then no one else (a shell that
// took it back) has settings of their own on it.
bool still_ours() {
    struct termios now;
    return settings_applied && tcgetattr(keyboard_fd, &now) == 0 &&
           same_settings(now, applied_settings);
}

int set_settings(const struct termios* settings) {
    while (tcsetattr(keyboard_fd, TCSANOW, settings) != 0)
        if (errno != EINTR)
            return 0;
    return 1;
}

// With SIGTTOU ignored the change goes through from the background as well, even for an
// orphaned process, which no stop could bring to the foreground.
int set_settings_from_anywhere(const struct termios* settings) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous;
    sigaction(SIGTTOU, &ignore, &previous);
    const int done = set_settings(settings);
    sigaction(SIGTTOU, &previous, nullptr);
    return done;
}

// From the foreground always; from the background (the shell took the terminal back, or the
// tool was orphaned) only while the terminal holds the wait's settings, so that a shell's
// own are never overwritten.
void put_back_settings() {
    if (settings_changed && (in_foreground() || still_ours()))
        set_settings_from_anywhere(&saved_settings);
}

void put_wait_settings() {
    if (settings_changed && in_foreground())
        set_settings(&wait_settings);
}

void end_with_terminal_restored(int signal_number) {
    put_back_settings();
    signal(signal_number, SIG_DFL);
    // Blocked while this handler runs; delivered, with its default action, on return.
    raise(signal_number);
}

// Ctrl-Z, or a read or a change from the background: stop with the terminal as the shell
// expects it; on the way back, the wait's settings return.
void stop_with_terminal_restored(int signal_number) {
    const int saved_errno = errno;
    put_back_settings();
    struct sigaction own;
    sigaction(signal_number, nullptr, &own);
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Continued, or never stopped (an orphaned process group ignores the stop).
    sigaction(signal_number, &own, nullptr);
    put_wait_settings();
    errno = saved_errno;
}

// Also for SIGSTOP, which no handler sees: SIGCONT brings the wait's settings back.
void continue_waiting(int) {
    const int saved_errno = errno;
    put_wait_settings();
    errno = saved_errno;
}

bool is_job_control(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Signals whose default action does not end the process, or that no handler can catch.
bool leaves_process_running(int signal_number) {
    return signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGCHLD ||
           signal_number == SIGURG || signal_number == SIGWINCH;
}

// Every signal that would end the process or stop it, and SIGCONT, gets a handler for the
// wait. One the caller ignores stays ignored, and one a runtime already handles is left to it.
void take_over_signals() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        taken_over[signal_number] = false;
        if (leaves_process_running(signal_number))
            continue;
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO) != 0)
            continue;
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (signal_number == SIGCONT)
            action.sa_handler = continue_waiting;
        else if (is_job_control(signal_number))
            action.sa_handler = stop_with_terminal_restored;
        else
            action.sa_handler = end_with_terminal_restored;
        if (sigaction(signal_number, &action, &previous_actions[signal_number]) == 0)
            taken_over[signal_number] = true;
    }
}

void give_back_signals() {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        if (taken_over[signal_number])
            sigaction(signal_number, &previous_actions[signal_number], nullptr);
}

// Whether the bytes stop inside one key: an escape sequence or a UTF-8 character whose rest is
// still on its way (over a slow link a key's bytes can arrive in pieces).
bool key_incomplete(const unsigned char* bytes, std::size_t count) {
    std::size_t i = 0;
    while (i < count) {
        unsigned char byte = bytes[i];
        if (byte == 0x1B) {
            if (i + 1 == count)
                return true;
            if (bytes[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < count && bytes[j] >= 0x20 && bytes[j] <= 0x3F)
                    ++j;
                if (j == count)
                    return true;
                i = j + 1;
            } else if (bytes[i + 1] == 'O') {
                if (i + 2 == count)
                    return true;
                i += 3;
            } else {
                i += 2;
            }
        } else if (byte >= 0xC0) {
            std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (i + length > count)
                return true;
            i += length;
        } else {
            ++i;
        }
    }
    return false;
}

// Waits until input is readable or the timeout (ms, -1 for none) passes; the process sleeps.
bool wait_readable(int fd, int timeout_ms) {
    struct pollfd request = {fd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&request, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// The rest of a key that arrived in pieces is never more than this far behind its first byte.
const int KEY_REST_TIMEOUT_MS = 100;

// How often the wait looks whether the terminal is still its own; it sleeps in between.
const int TERMINAL_LOOK_MS = 200;

// A run whose process group is no longer the terminal's foreground (its parent ended and the
// shell took the terminal back) will never be given a key: the shell reads them all.
bool terminal_lost() {
    const pid_t group = tcgetpgrp(keyboard_fd);
    return group != -1 && group != getpgrp();
}

// A read that fails (the terminal hung up, or an orphaned process may no longer read it), and
// the terminal lost to another job, end the wait as a key does.
void read_one_key(int fd) {
    unsigned char key[64];
    std::size_t count = 0;
    for (;;) {
        struct pollfd request = {fd, POLLIN, 0};
        const int ready = poll(&request, 1, TERMINAL_LOOK_MS);
        if (ready > 0)
            break;
        if ((ready < 0 && errno != EINTR) || terminal_lost())
            return;
    }
    do {
        ssize_t got = read(fd, key + count, sizeof key - count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        count += static_cast<std::size_t>(got);
    } while (count < sizeof key && key_incomplete(key, count) &&
             wait_readable(fd, KEY_REST_TIMEOUT_MS));
    // Whatever else was typed is swallowed with the key, as a console does; input that is
    // not ours to read is not ours to flush either.
    if (count > 0)
        tcflush(fd, TCIFLUSH);
}

} // namespace

void wait_for_key() {
    // Only the run's own terminal is its keyboard. A terminal it does not control (started
    // with setsid, or given another session's terminal) belongs to whoever reads it there:
    // its keys and its settings are not the run's to take.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) < 0 ||
        tcgetattr(STDIN_FILENO, &saved_settings) != 0)
        return;
    keyboard_fd = STDIN_FILENO;

    // No echo, no line editing, no flow control: Ctrl-C, Ctrl-S and Ctrl-Q are keys like any
    // other. TCSANOW rather than TCSAFLUSH: keys typed before the prompt must end the wait,
    // not vanish.
    wait_settings = saved_settings;
    wait_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    wait_settings.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF));
    wait_settings.c_cc[VMIN] = 1;
    wait_settings.c_cc[VTIME] = 0;

    take_over_signals();
    settings_changed = 1;
    // Started in the background, the change stops the tool until it is brought forward.
    if (set_settings(&wait_settings)) {
        settings_applied = tcgetattr(keyboard_fd, &applied_settings) == 0;
        read_one_key(keyboard_fd);
    }
    put_back_settings();
    settings_changed = 0;
    settings_applied = 0;
    give_back_signals();
}
