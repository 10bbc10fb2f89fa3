#include "platform/platform.h"
#include "platform/windows/encoding.h"

#include <cstring>
#include <windows.h>

namespace {

const unsigned char END_OF_FILE_MARK = 0x1A;

// Runs that share a log take turns, for the cut of an end-of-file mark and for every append,
// through a lock on one byte far past any real log's end.
const DWORD LOG_LOCK_OFFSET_HIGH = 0x7FFFFFFF;
// A suspended run or a backup tool can hold the lock for ever; after this long a run goes on
// as if the log could not be opened.
const ULONGLONG LOG_LOCK_WAIT_MS = 3000;
const DWORD LOG_LOCK_LONGEST_PAUSE_MS = 16;

HANDLE handle_of(log_file file) {
    return reinterpret_cast<HANDLE>(file);
}

bool lock_log(HANDLE file) {
    const ULONGLONG deadline = GetTickCount64() + LOG_LOCK_WAIT_MS;
    DWORD pause = 1;
    for (;;) {
        OVERLAPPED where = {};
        where.OffsetHigh = LOG_LOCK_OFFSET_HIGH;
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where))
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(pause);
        pause = pause * 2 > LOG_LOCK_LONGEST_PAUSE_MS ? LOG_LOCK_LONGEST_PAUSE_MS : pause * 2;
    }
}

void unlock_log(HANDLE file) {
    OVERLAPPED where = {};
    where.OffsetHigh = LOG_LOCK_OFFSET_HIGH;
    UnlockFileEx(file, 0, 1, 0, &where);
}

OVERLAPPED at_offset(ULONGLONG offset) {
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// Errors on the log are not reported: should a cut fail, there is nothing more to do.
void cut_to(HANDLE file, LONGLONG size) {
    LARGE_INTEGER end;
    end.QuadPart = size;
    if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN))
        SetEndOfFile(file);
}

// Called with the log locked: an append by a parallel run cannot land between the look at
// the last byte and the cut.
void drop_end_of_file_mark(HANDLE file) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size) || size.QuadPart == 0)
        return;
    OVERLAPPED where = at_offset(static_cast<ULONGLONG>(size.QuadPart - 1));
    unsigned char byte = 0;
    DWORD got = 0;
    if (ReadFile(file, &byte, 1, &got, &where) && got == 1 && byte == END_OF_FILE_MARK)
        cut_to(file, size.QuadPart - 1);
}

// Writes all of bytes from offset on. 1 when all were written.
bool write_all_at(HANDLE file, ULONGLONG offset, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        OVERLAPPED where = at_offset(offset);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, &where) || written == 0)
            return false;
        bytes += written;
        count -= written;
        offset += written;
    }
    return true;
}

// The longest path Windows handles, in UTF-16 units.
const DWORD LONGEST_PATH = 32767;
wchar_t full_path[LONGEST_PATH + 1];

// The image path as Windows' long-path form ("\\?\C:\..."), so that a path longer than
// MAX_PATH opens too. Null for a path Windows cannot have, and for a device ("\\.\COM1",
// "NUL"): no device is an image, and opening one can have effects.
const wchar_t* long_form(const char* path) {
    const wchar_t* wide = nullptr;
    const std::size_t units = wide_text(path, std::strlen(path), &wide);
    if (units == 0 || units > LONGEST_PATH)
        return nullptr;
    const wchar_t prefix[] = L"\\\\?\\";
    const wchar_t unc_prefix[] = L"\\\\?\\UNC";
    const DWORD room = LONGEST_PATH + 1 - 8;
    const DWORD length = GetFullPathNameW(wide, room, full_path + 8, nullptr);
    if (length == 0 || length >= room)
        return nullptr;
    // The full path starts 8 characters in, leaving room for a prefix in front.
    wchar_t* full = full_path + 8;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if (full[2] == L'?')
            return full;
        if (full[2] == L'.')
            return nullptr;
        // \\server\share\... becomes \\?\UNC\server\share\...
        full = full + 1 - 7;
        for (int i = 0; i < 7; ++i)
            full[i] = unc_prefix[i];
        return full;
    }
    full -= 4;
    for (int i = 0; i < 4; ++i)
        full[i] = prefix[i];
    return full;
}

} // namespace

int read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                    std::size_t* count) {
    const wchar_t* name = long_form(path);
    if (name == nullptr)
        return 0;
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return 0;
    HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    // A device (NUL, CON, a serial port) or a pipe is no image, and reading one could block.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return 0;
    }
    std::size_t total = 0;
    while (total < capacity) {
        const std::size_t left = capacity - total;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, chunk, &got, nullptr) || got == 0)
            break;
        total += got;
    }
    CloseHandle(file);
    *count = total;
    return 1;
}

log_file open_log_file(const char* name) {
    const wchar_t* wide = nullptr;
    wide_text(name, std::strlen(name), &wide);
    HANDLE file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return NO_LOG_FILE;
    if (GetFileType(file) != FILE_TYPE_DISK || !lock_log(file)) {
        CloseHandle(file);
        return NO_LOG_FILE;
    }
    drop_end_of_file_mark(file);
    unlock_log(file);
    return reinterpret_cast<log_file>(file);
}

void append_log_file(log_file log, const unsigned char* bytes, std::size_t count) {
    if (log == NO_LOG_FILE)
        return;
    const HANDLE file = handle_of(log);
    const unsigned char* text = nullptr;
    const std::size_t length = file_text(bytes, count, &text);
    // Every write lands at the end: the lock keeps other runs out between the look at the
    // size and the write. A line lands whole or is cut back off (a full disk).
    if (!lock_log(file))
        return;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) &&
        !write_all_at(file, static_cast<ULONGLONG>(size.QuadPart), text, length))
        cut_to(file, size.QuadPart);
    unlock_log(file);
}

void close_log_file(log_file file) {
    if (file != NO_LOG_FILE)
        CloseHandle(handle_of(file));
}
