// How long a run waits for the results log, the same on every platform. A run waits while
// the log shows signs of life (other runs append or cut back, a reader takes a stream's
// bytes), however long the queue, and through any pause shorter than LOG_STALL_MS: a share's
// server that pauses, a disk that spins up. It goes on without the log when the log has shown
// no sign of life for LOG_STALL_MS (a backup tool that keeps it locked, a process on another
// machine that hung, a share that stopped answering), when a process of this machine that
// holds the lock has been stopped for LOG_HOLDER_STOPPED_MS (Ctrl-Z, SIGSTOP, a debugger: it
// will not let go by itself), and after LOG_WAIT_LONGEST_MS in any case: a bound against a
// holder that keeps changing the log and never lets go, far past any queue that moves (64
// runs on a share where each append takes 2.5 s wait 160 s).
#pragma once

constexpr long long LOG_STALL_MS = 20000;
constexpr long long LOG_HOLDER_STOPPED_MS = 2000;
constexpr long long LOG_WAIT_LONGEST_MS = 10 * 60 * 1000;
// How often a waiting run looks at the log; it sleeps in between.
constexpr long long LOG_LOOK_MS = 100;

struct log_wait {
    long long started_ms;
    long long changed_ms;
    // Since when every look has found a holder stopped; -1 while none is.
    long long stopped_ms;
};

inline log_wait start_log_wait(long long now_ms) {
    return {now_ms, now_ms, -1};
}

// Notes one look at the log: whether it had changed since the last, and whether a holder of
// its lock was seen stopped. Returns whether the wait goes on.
inline bool log_wait_goes_on(log_wait* wait, long long now_ms, bool changed,
                             bool holder_stopped = false) {
    if (changed)
        wait->changed_ms = now_ms;
    if (!holder_stopped)
        wait->stopped_ms = -1;
    else if (wait->stopped_ms < 0)
        wait->stopped_ms = now_ms;
    return now_ms - wait->changed_ms < LOG_STALL_MS &&
           now_ms - wait->started_ms < LOG_WAIT_LONGEST_MS &&
           (wait->stopped_ms < 0 || now_ms - wait->stopped_ms < LOG_HOLDER_STOPPED_MS);
}

// How long to sleep before the next look: never past the point where the wait would end.
inline long long log_wait_pause_ms(const log_wait& wait, long long now_ms) {
    long long left = wait.changed_ms + LOG_STALL_MS - now_ms;
    const long long overall = wait.started_ms + LOG_WAIT_LONGEST_MS - now_ms;
    if (overall < left)
        left = overall;
    if (wait.stopped_ms >= 0 && wait.stopped_ms + LOG_HOLDER_STOPPED_MS - now_ms < left)
        left = wait.stopped_ms + LOG_HOLDER_STOPPED_MS - now_ms;
    if (left > LOG_LOOK_MS)
        left = LOG_LOOK_MS;
    return left > 0 ? left : 0;
}
