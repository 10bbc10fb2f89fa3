// How long a run waits for the results log, the same on every platform. A run waits while the
// log makes progress (other runs append or cut back, a reader takes a stream's bytes); it goes
// on without the log once the log has not changed for LOG_STALL_MS, and after
// LOG_WAIT_LONGEST_MS in any case. Slow hardware delays a run but never costs its line; a
// holder that has stalled (a stopped run, a backup tool) costs it at most a few seconds.
#pragma once

constexpr long long LOG_STALL_MS = 3000;
constexpr long long LOG_WAIT_LONGEST_MS = 60000;
// How often a waiting run looks at the log; it sleeps in between.
constexpr long long LOG_LOOK_MS = 100;

struct log_wait {
    long long started_ms;
    long long changed_ms;
};

inline log_wait start_log_wait(long long now_ms) {
    return {now_ms, now_ms};
}

// Notes one look at the log, and whether it had changed since the last; returns whether the
// wait goes on.
inline bool log_wait_goes_on(log_wait* wait, long long now_ms, bool changed) {
    if (changed)
        wait->changed_ms = now_ms;
    return now_ms - wait->changed_ms < LOG_STALL_MS &&
           now_ms - wait->started_ms < LOG_WAIT_LONGEST_MS;
}

// How long to sleep before the next look: never past the point where the wait would end.
inline long long log_wait_pause_ms(const log_wait& wait, long long now_ms) {
    long long left = wait.changed_ms + LOG_STALL_MS - now_ms;
    const long long overall = wait.started_ms + LOG_WAIT_LONGEST_MS - now_ms;
    if (overall < left)
        left = overall;
    if (left > LOG_LOOK_MS)
        left = LOG_LOOK_MS;
    return left > 0 ? left : 0;
}
