#include "platform/platform.h"
#include "platform/windows/encoding.h"
#include "platform/windows/io.h"
#include "platform/windows/log_change.h"
#include "platform/windows/log_lock.h"

#include <cstring>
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

SRWLOCK changing_log = SRWLOCK_INIT;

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
    return file_type(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

} // namespace

void begin_log_change() {
    AcquireSRWLockExclusive(&changing_log);
}

void end_log_change() {
    ReleaseSRWLockExclusive(&changing_log);
}

BOOL WINAPI finish_log_change_first(DWORD) {
    begin_log_change();
    end_log_change();
    return FALSE;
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
    const lock_outcome lock = lock_log(log->file);
    if (lock == LOCK_BUSY) {
        log->mark_handled = true;
        return;
    }
    // A line lands whole or not at all: after a short write (a full disk) the file is cut
    // back to where it was.
    begin_log_change();
    drop_end_of_file_mark(log);
    LARGE_INTEGER size;
    if (GetFileSizeEx(log->file, &size) && !write_all(log->append, text, length))
        cut_to(log->file, size.QuadPart);
    end_log_change();
    unlock_log(log->file, lock);
}

void close_log_file(log_file* log) {
    if (log == nullptr)
        return;
    // A run that appended nothing still removes the mark; the lock is asked for only when the
    // mark may be there.
    if (log->append != INVALID_HANDLE_VALUE && !log->mark_handled &&
        size_with_mark(log->file) > 0) {
        const lock_outcome lock = lock_log(log->file);
        if (lock != LOCK_BUSY) {
            begin_log_change();
            drop_end_of_file_mark(log);
            end_log_change();
            unlock_log(log->file, lock);
        }
    }
    if (log->append != INVALID_HANDLE_VALUE)
        CloseHandle(log->append);
    CloseHandle(log->file);
}
