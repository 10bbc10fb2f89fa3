#include "platform/log_wait.h"
#include "platform/platform.h"
#include "platform/windows/encoding.h"
#include "platform/windows/io.h"
#include "platform/windows/paths.h"

#include <cstring>
#include <cwchar>
#include <windows.h>

struct log_file {
    // Read and write access: the lock, the end-of-file mark and cutting a torn line back off.
    HANDLE file;
    // Append-only access: every line lands at the end of the file as the system keeps it.
    HANDLE append;
    // The end-of-file mark is looked for once, under the run's first lock; a run that gave up
    // on the lock is done with the log.
    bool mark_handled;
};

namespace {

log_file the_log;

const unsigned char END_OF_FILE_MARK = 0x1A;

// The lock covers one byte far past any real log's end, since a locked range is closed to
// other readers and writers. The POSIX build takes a record lock on the same byte, so runs of
// either build on one log take turns, under wine or on a share.
OVERLAPPED lock_position() {
    OVERLAPPED where = {};
    where.OffsetHigh = 0x7FFFFFFF;
    return where;
}

enum lock_outcome { LOCK_TAKEN, LOCK_UNSUPPORTED, LOCK_BUSY };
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
        if (LockFileEx(wait->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &where)) {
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

// What shows a log's progress: its size and the time of its last write.
struct log_look {
    bool seen;
    BY_HANDLE_FILE_INFORMATION information;
};

bool look_changed(HANDLE file, log_look* last) {
    BY_HANDLE_FILE_INFORMATION now;
    if (!GetFileInformationByHandle(file, &now))
        return false;
    const bool changed =
        !last->seen || now.nFileSizeLow != last->information.nFileSizeLow ||
        now.nFileSizeHigh != last->information.nFileSizeHigh ||
        now.ftLastWriteTime.dwLowDateTime != last->information.ftLastWriteTime.dwLowDateTime ||
        now.ftLastWriteTime.dwHighDateTime != last->information.ftLastWriteTime.dwHighDateTime;
    last->information = now;
    last->seen = true;
    return changed;
}

// Waits for the lock for as long as the log makes progress: every run that appends or cuts
// back changes it.
lock_outcome lock_log(const log_file& log) {
    queued.file = log.file;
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
        if (LockFileEx(log.file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &where))
            return LOCK_TAKEN;
        return GetLastError() == ERROR_LOCK_VIOLATION ? LOCK_BUSY : LOCK_UNSUPPORTED;
    }
    CloseHandle(waiter);
    log_look last = {};
    look_changed(log.file, &last);
    log_wait wait = start_log_wait(static_cast<long long>(GetTickCount64()));
    for (;;) {
        const long long now = static_cast<long long>(GetTickCount64());
        const DWORD pause = static_cast<DWORD>(log_wait_pause_ms(wait, now));
        if (WaitForSingleObject(queued.settled, pause) == WAIT_OBJECT_0)
            break;
        const bool changed = look_changed(log.file, &last);
        if (!log_wait_goes_on(&wait, static_cast<long long>(GetTickCount64()), changed))
            break;
    }
    const LONG state = InterlockedCompareExchange(&queued.state, QUEUE_GIVEN_UP, QUEUE_WAITING);
    if (state == QUEUE_WAITING)
        return LOCK_BUSY;
    // Settled: the thread is about to end, and its event can go.
    WaitForSingleObject(queued.settled, INFINITE);
    CloseHandle(queued.settled);
    return state == QUEUE_TAKEN ? LOCK_TAKEN : LOCK_UNSUPPORTED;
}

void unlock_log(const log_file& log, lock_outcome lock) {
    OVERLAPPED where = lock_position();
    if (lock == LOCK_TAKEN)
        UnlockFileEx(log.file, 0, 1, 0, &where);
}

// Held while the log changes. Ctrl-C, Ctrl-Break or closing the console ends the process
// from a thread of its own; it waits here until a change once begun is finished (a line
// whole, or cut back off).
SRWLOCK changing_log = SRWLOCK_INIT;

BOOL WINAPI finish_log_change_first(DWORD) {
    AcquireSRWLockExclusive(&changing_log);
    ReleaseSRWLockExclusive(&changing_log);
    return FALSE;
}

// Errors on the log are not reported: should a cut fail, there is nothing more to do.
void cut_to(HANDLE file, LONGLONG size) {
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
        SetEndOfFile(file);
}

// The file's size when its last byte is the end-of-file mark, else -1.
LONGLONG size_with_mark(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0)
        return -1;
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(size.QuadPart - 1);
    where.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
    unsigned char byte = 0;
    DWORD got = 0;
    if (ReadFile(file, &byte, 1, &got, &where) && got == 1 && byte == END_OF_FILE_MARK)
        return size.QuadPart;
    return -1;
}

// Called with the log locked: an append by a parallel run cannot land between the look at
// the last byte and the cut.
void drop_end_of_file_mark(log_file* log) {
    if (log->mark_handled)
        return;
    log->mark_handled = true;
    const LONGLONG size = size_with_mark(log->file);
    if (size > 0)
        cut_to(log->file, size - 1);
}

HANDLE open_log_handle(const wchar_t* name, DWORD access) {
    return CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file in a file system. A device (NUL, CON) is not, and neither is a disk itself, which a
// name can reach through a link (and always can under wine): there a line would land at
// offset 0 and destroy what the disk holds. A disk has no file information.
bool is_a_file(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

image_read_outcome read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                                   std::size_t* count) {
    const wchar_t* name = long_form(path);
    if (name == nullptr)
        return IMAGE_NOT_OPENED;
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return IMAGE_NOT_OPENED;
    HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return IMAGE_NOT_OPENED;
    // A device (NUL, CON, a serial port) or a pipe is no image, and reading one could block.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return IMAGE_NOT_OPENED;
    }
    std::size_t total = 0;
    image_read_outcome outcome = IMAGE_READ;
    while (total < capacity) {
        const std::size_t left = capacity - total;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        // The end of the file is a read of nothing; a failed read is an error wherever it
        // happens.
        if (!ReadFile(file, buffer + total, chunk, &got, nullptr)) {
            outcome = IMAGE_READ_FAILED;
            break;
        }
        if (got == 0)
            break;
        total += got;
    }
    CloseHandle(file);
    *count = total;
    return outcome;
}

log_file* open_log_file(const char* name) {
    log_file& log = the_log;
    const wchar_t* wide = nullptr;
    wide_text(name, std::strlen(name), &wide);
    log.file = open_log_handle(wide, GENERIC_READ | GENERIC_WRITE);
    log.append = INVALID_HANDLE_VALUE;
    log.mark_handled = false;
    if (log.file == INVALID_HANDLE_VALUE)
        return nullptr;
    if (is_a_file(log.file))
        log.append = open_log_handle(wide, FILE_APPEND_DATA | SYNCHRONIZE);
    if (log.append == INVALID_HANDLE_VALUE) {
        close_log_file(&log);
        return nullptr;
    }
    SetConsoleCtrlHandler(finish_log_change_first, TRUE);
    return &log;
}

void append_log_file(log_file* log, const unsigned char* bytes, std::size_t count) {
    if (log == nullptr)
        return;
    const unsigned char* text = nullptr;
    const std::size_t length = file_text(bytes, count, &text);
    const lock_outcome lock = lock_log(*log);
    if (lock == LOCK_BUSY) {
        log->mark_handled = true;
        return;
    }
    // A line lands whole or not at all: after a short write (a full disk) the file is cut
    // back to where it was.
    AcquireSRWLockExclusive(&changing_log);
    drop_end_of_file_mark(log);
    LARGE_INTEGER size;
    if (GetFileSizeEx(log->file, &size) && !write_all(log->append, text, length))
        cut_to(log->file, size.QuadPart);
    ReleaseSRWLockExclusive(&changing_log);
    unlock_log(*log, lock);
}

void close_log_file(log_file* log) {
    if (log == nullptr)
        return;
    // A run that appended nothing still removes the mark; the lock is asked for only when the
    // mark may be there.
    if (log->append != INVALID_HANDLE_VALUE && !log->mark_handled &&
        size_with_mark(log->file) > 0) {
        const lock_outcome lock = lock_log(*log);
        if (lock != LOCK_BUSY) {
            AcquireSRWLockExclusive(&changing_log);
            drop_end_of_file_mark(log);
            ReleaseSRWLockExclusive(&changing_log);
            unlock_log(*log, lock);
        }
    }
    if (log->append != INVALID_HANDLE_VALUE)
        CloseHandle(log->append);
    CloseHandle(log->file);
}
