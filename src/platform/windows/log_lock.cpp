#include "platform/windows/log_lock.h"

#include "platform/log_wait.h"

lock_request_call lock_request = LockFileEx;

namespace {

// The POSIX build's byte: on Windows a locked range is closed to other readers and writers.
OVERLAPPED lock_position() {
    OVERLAPPED where = {};
    where.OffsetHigh = 0x7FFFFFFF;
    return where;
}

enum wait_state : LONG { QUEUE_WAITING, QUEUE_TAKEN, QUEUE_FAILED, QUEUE_GIVEN_UP };

// A wait for the lock in the system's queue. It runs on a thread of its own, the first request
// too, since a share may answer any request late and only another thread can stop waiting
// for it; a lock that comes after the run gave up on it is handed on at once.
struct lock_wait {
    HANDLE file;
    volatile LONG state;
    HANDLE settled;
};

DWORD WINAPI wait_in_queue(void* context) {
    lock_wait* wait = static_cast<lock_wait*>(context);
    for (;;) {
        OVERLAPPED where = lock_position();
        if (lock_request(wait->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where)) {
            if (InterlockedCompareExchange(&wait->state, QUEUE_TAKEN, QUEUE_WAITING) !=
                QUEUE_WAITING)
                UnlockFileEx(wait->file, 0, 1, 0, &where);
            break;
        }
        // A share or an emulation may refuse rather than queue: ask again until given up.
        if (GetLastError() != ERROR_LOCK_VIOLATION || wait->state != QUEUE_WAITING) {
            InterlockedCompareExchange(&wait->state, QUEUE_FAILED, QUEUE_WAITING);
            break;
        }
        Sleep(5);
    }
    SetEvent(wait->settled);
    return 0;
}

// Lives as long as a thread that waits for it, which can outlast the run's interest.
lock_wait queued;

// What shows a log's progress: its size, the time of its last write and of its last change
// (a holder that rewrites in place and puts the write time back still changes that).
struct log_look {
    bool seen;
    LARGE_INTEGER size;
    LARGE_INTEGER written;
    LARGE_INTEGER changed;
};

bool look_changed(HANDLE file, log_look* last) {
    FILE_BASIC_INFO times;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) ||
        !GetFileInformationByHandleEx(file, FileBasicInfo, &times, sizeof times))
        return false;
    const bool changed = !last->seen || size.QuadPart != last->size.QuadPart ||
                         times.LastWriteTime.QuadPart != last->written.QuadPart ||
                         times.ChangeTime.QuadPart != last->changed.QuadPart;
    *last = {true, size, times.LastWriteTime, times.ChangeTime};
    return changed;
}

long long now_ms() {
    return static_cast<long long>(GetTickCount64());
}

// The looks at the log, on a thread of their own: a share that stops answering holds that
// thread in its look, never the run, which then hears of no change and gives up as after any
// silence. Each change seen counts one.
struct log_watch {
    HANDLE file;
    volatile LONG changes;
    volatile LONG done;
};

DWORD WINAPI watch_log(void* context) {
    log_watch* watch = static_cast<log_watch*>(context);
    log_look last = {};
    look_changed(watch->file, &last);
    while (watch->done == 0) {
        Sleep(static_cast<DWORD>(LOG_LOOK_MS));
        if (look_changed(watch->file, &last))
            InterlockedIncrement(&watch->changes);
    }
    return 0;
}

// Lives as long as a thread that looks, which can outlast the run's interest.
log_watch watched;

} // namespace

// Waits for the lock for as long as the log shows signs of life. No holder can be looked at
// here: a stopped one costs the run the wait without a sign of life.
lock_outcome lock_log(HANDLE file) {
    queued.file = file;
    queued.state = QUEUE_WAITING;
    queued.settled = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiter = queued.settled == nullptr
                        ? nullptr
                        : CreateThread(nullptr, 65536, wait_in_queue, &queued, 0, nullptr);
    if (waiter == nullptr) {
        // No thread to be had: one request, made here.
        if (queued.settled != nullptr)
            CloseHandle(queued.settled);
        OVERLAPPED where = lock_position();
        if (lock_request(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &where))
            return LOCK_TAKEN;
        return GetLastError() == ERROR_LOCK_VIOLATION ? LOCK_BUSY : LOCK_UNSUPPORTED;
    }
    CloseHandle(waiter);
    watched.file = file;
    watched.changes = 0;
    watched.done = 0;
    HANDLE watcher = CreateThread(nullptr, 65536, watch_log, &watched, 0, nullptr);
    log_look last = {};
    if (watcher == nullptr)
        look_changed(file, &last);
    LONG changes_seen = 0;
    log_wait wait = start_log_wait(now_ms());
    for (;;) {
        const DWORD pause = static_cast<DWORD>(log_wait_pause_ms(wait, now_ms()));
        if (WaitForSingleObject(queued.settled, pause) == WAIT_OBJECT_0)
            break;
        // Without a thread to look, the run looks itself.
        const LONG changes = watcher != nullptr ? watched.changes : 0;
        const bool changed =
            watcher != nullptr ? changes != changes_seen : look_changed(file, &last);
        changes_seen = changes;
        if (!log_wait_goes_on(&wait, now_ms(), changed))
            break;
    }
    if (watcher != nullptr) {
        // Done before the log's handle may go; one held by a share that stopped answering is
        // left to the run's end.
        InterlockedExchange(&watched.done, 1);
        WaitForSingleObject(watcher, static_cast<DWORD>(3 * LOG_LOOK_MS));
        CloseHandle(watcher);
    }
    const LONG state = InterlockedCompareExchange(&queued.state, QUEUE_GIVEN_UP, QUEUE_WAITING);
    if (state == QUEUE_WAITING)
        return LOCK_BUSY;
    // Settled: the thread is about to end, and its event can go.
    WaitForSingleObject(queued.settled, INFINITE);
    CloseHandle(queued.settled);
    return state == QUEUE_TAKEN ? LOCK_TAKEN : LOCK_UNSUPPORTED;
}

void unlock_log(HANDLE file, lock_outcome lock) {
    OVERLAPPED where = lock_position();
    if (lock == LOCK_TAKEN)
        UnlockFileEx(file, 0, 1, 0, &where);
}
