// The results log's lock: runs take turns through a record lock on one byte far past any real
// log's end, where the Windows build locks too, so that runs of either build on one log (under
// wine, on a share) take turns. A run waits for it while the log shows signs of life, by the
// rule of log_wait.h.
#pragma once

#include "platform/posix/change_watcher.h"
#include "platform/posix/lock_helper.h"

#include <sys/types.h>

enum lock_outcome {
    LOCK_TAKEN,
    // The file system has no locks: the run goes on without one, as it always has there.
    LOCK_UNSUPPORTED,
    // Given up: the log stays as it was.
    LOCK_BUSY,
};

struct log_lock {
    lock_outcome outcome;
    // The helper that holds it for the run, where one was needed; pid -1 when the run holds
    // it itself.
    lock_helper helper;
};

// The byte every build of the tool locks.
extern const off_t LOG_LOCK_BYTE;

// Takes the lock on the open log fd. On a local disk the run asks for it itself, and waits in
// the system's queue; elsewhere (a share, FUSE, any file system not known to answer at once)
// a helper asks, so that an answer that comes late cannot hold the run.
log_lock lock_log(int fd);

// Lets go of a lock taken; a helper that held it is reaped before this returns.
void unlock_log(int fd, log_lock* lock);

// The wait for the lock away from a local disk, with the clock to use (tests give their own):
// through helper, whose answer counts whenever it comes within the wait, also at the moment
// the wait ends; with no helper (pid -1, none could start) the run asks itself, outside the
// system's queue. The log's signs of life come from watcher, or, without one (pid -1), from
// the run's own looks. A helper that does not end up holding the lock is reaped, and so is a
// watcher that ended; a signal noted by ending_signals ends the wait.
log_lock await_lock(int fd, lock_helper helper, change_watcher* watcher, long long (*now_ms)());
