// The lock helper: a child process that asks for the log's lock in the system's queue and
// holds it for the run. Used where a file system may answer a lock request late (a share's
// lock manager, FUSE): such a request cannot be called off, even by the process's exit, so
// the child waits for the answer and the run stays free to give up.
#pragma once

#include <sys/types.h>

// The helper's process name, by which a waiting run tells it from other holders and looks at
// the run it holds the lock for.
extern const char LOCK_HELPER_NAME[];

struct lock_helper {
    pid_t pid;
    // Its answer arrives here; end of file once it has ended.
    int answers;
    // Closed by the run: the helper lets go of the lock and ends.
    int release;
};

enum helper_answer { HELPER_SILENT, HELPER_HAS_LOCK, HELPER_NO_LOCKS, HELPER_ENDED };

// Starts a helper asking for a write lock over byte of fd. False, with nothing started, when
// no process or pipe can be had.
bool start_lock_helper(int fd, off_t byte, lock_helper* helper);

// The helper's answer, waited for up to timeout_ms (0: only a look). HELPER_ENDED when it
// ended without one.
helper_answer lock_helper_answer(const lock_helper& helper, int timeout_ms);

// The helper that has the lock lets go of it and ends, and is reaped. The file system may be
// slow to take the lock back: the run waits up to bound_ms for that, then kills the helper.
void release_lock_helper(lock_helper* helper, long long bound_ms);

// Ends a helper that has not answered (should the lock come later, no one uses it) and reaps
// it. Only one held inside the file system beyond the process's death is left behind.
void stop_lock_helper(lock_helper* helper);
