#include "platform/windows/console.h"
#include "platform/platform.h"
#include "platform/windows/encoding.h"
#include "platform/windows/io.h"

#include <windows.h>

namespace {

// How long the key wait sleeps between looks at the console when nothing arrives.
const DWORD KEY_POLL_PAUSE_MS = 20;
// A key that reaches the console in pieces (an escape sequence from a terminal over a slow
// link) leaves its rest this long after its start at most; the rest is swallowed too, within
// a bound that a held-down key cannot stretch.
const DWORD KEY_REST_MS = 100;
const ULONGLONG KEY_SWALLOW_LONGEST_MS = 500;

bool stdout_is_console = false;

bool has_two_part_code(WORD key) {
    return (key >= VK_F1 && key <= VK_F12) || (key >= VK_PRIOR && key <= VK_DOWN) ||
           key == VK_INSERT || key == VK_DELETE || key == VK_CLEAR;
}

// A key press that gives a character or a two-part code. Shift, Ctrl, Alt or a lock key on
// its own, key releases, and mouse, focus and size events are not.
bool is_keystroke(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown)
        return false;
    return record.Event.KeyEvent.uChar.UnicodeChar != 0 ||
           has_two_part_code(record.Event.KeyEvent.wVirtualKeyCode);
}

// Whether a keystroke is waiting. Events that are not keystrokes are taken out of the way, so
// that they cannot pile up in front of one (the release of the Enter key that started the
// tool is such an event).
bool keystroke_waiting(HANDLE console) {
    INPUT_RECORD events[64];
    DWORD count = 0;
    if (!PeekConsoleInputW(console, events, 64, &count) || count == 0)
        return false;
    for (DWORD i = 0; i < count; ++i)
        if (is_keystroke(events[i]))
            return true;
    ReadConsoleInputW(console, events, count, &count);
    return false;
}

} // namespace

console_write_call console_write = WriteConsoleW;
file_type_call file_type = GetFileType;

// Whole, so that runs sharing a console never interleave inside a message; in pieces only
// once a console refuses that much at once (before Windows 8, about 64 KiB).
void write_console(HANDLE console, const wchar_t* text, std::size_t count) {
    std::size_t most = 0x40000000;
    while (count > 0) {
        const DWORD chunk = static_cast<DWORD>(count < most ? count : most);
        DWORD written = 0;
        if (console_write(console, text, chunk, &written, nullptr) && written > 0 &&
            written <= chunk) {
            text += written;
            count -= written;
        } else if (most > 8192) {
            most = 8192;
        } else {
            return;
        }
    }
}

bool write_all(HANDLE file, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
        DWORD written = 0;
        if (!WriteFile(file, bytes, chunk, &written, nullptr) || written == 0)
            return false;
        bytes += written;
        count -= written;
    }
    return true;
}

void platform_init() {
    // No "insert a disk" dialog for a path on an empty drive: it would stall a batch.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    DWORD mode = 0;
    stdout_is_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void write_stdout(const unsigned char* bytes, std::size_t count) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The console shows a path with its real characters, whatever its code page.
    if (stdout_is_console) {
        const wchar_t* wide = nullptr;
        const std::size_t units = wide_text(reinterpret_cast<const char*>(bytes), count, &wide);
        write_console(out, wide, units);
        return;
    }
    const unsigned char* text = nullptr;
    const std::size_t length = file_text(bytes, count, &text);
    write_all(out, text, length);
}

void wait_for_key() {
    HANDLE console = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (console == nullptr || console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode))
        return;
    // The wait returns early when input arrives, so the pause costs no reaction time.
    while (!keystroke_waiting(console))
        WaitForSingleObject(console, KEY_POLL_PAUSE_MS);
    // The key, the second code of a two-part key, anything typed before it, and the rest of a
    // key that came in pieces.
    const ULONGLONG end = GetTickCount64() + KEY_SWALLOW_LONGEST_MS;
    do {
        FlushConsoleInputBuffer(console);
    } while (GetTickCount64() < end && WaitForSingleObject(console, KEY_REST_MS) == WAIT_OBJECT_0);
}
