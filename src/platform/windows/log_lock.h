// The results log's lock: runs take turns through a lock on one byte far past any real log's
// end, which the POSIX build takes as a record lock, so that runs of either build on one log
// (under wine, on a share) take turns. A run waits for it while the log shows signs of life,
// by the rule of log_wait.h.
#pragma once

#include <windows.h>

enum lock_outcome {
    LOCK_TAKEN,
    // The file system has no locks: the run goes on without one, as it always has there.
    LOCK_UNSUPPORTED,
    // Given up: the log stays as it was.
    LOCK_BUSY,
};

// Takes the lock on the log's handle, waiting in the system's queue.
lock_outcome lock_log(HANDLE file);
void unlock_log(HANDLE file, lock_outcome lock);

// The call that asks for the lock: LockFileEx, or a test's stand-in for a share that refuses
// a request rather than queueing it, or has no locks at all.
using lock_request_call = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
extern lock_request_call lock_request;
