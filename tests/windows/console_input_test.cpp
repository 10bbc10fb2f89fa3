// The key wait on a Windows console whose input holds events that are no keys: key releases,
// a modifier on its own, mouse, focus, menu and size events. Runs under wine with its standard
// input on a terminal (tests/with_terminal.py), which gives it a console; the events are put
// in that console's input with WriteConsoleInputW, as the console puts them there itself.
#include "platform/platform.h"
#include "platform/windows/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace {

INPUT_RECORD key_event(bool down, WORD virtual_key, wchar_t character) {
    INPUT_RECORD record = {};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    return record;
}

// count events of the kinds a console sees between keys, none of them a keystroke.
std::vector<INPUT_RECORD> no_keys(int count) {
    std::vector<INPUT_RECORD> events;
    for (int i = 0; i < count; ++i) {
        INPUT_RECORD record = {};
        switch (i % 6) {
        case 0:
            record = key_event(false, 'A', L'a'); // a release
            break;
        case 1:
            record = key_event(true, VK_SHIFT, 0); // Shift on its own
            break;
        case 2:
            record.EventType = MOUSE_EVENT;
            record.Event.MouseEvent.dwMousePosition = {static_cast<SHORT>(i), 3};
            record.Event.MouseEvent.dwEventFlags = MOUSE_MOVED;
            break;
        case 3:
            record.EventType = FOCUS_EVENT;
            record.Event.FocusEvent.bSetFocus = TRUE;
            break;
        case 4:
            record.EventType = MENU_EVENT;
            break;
        default:
            record.EventType = WINDOW_BUFFER_SIZE_EVENT;
            record.Event.WindowBufferSizeEvent.dwSize = {100, 40};
            break;
        }
        events.push_back(record);
    }
    return events;
}

class ConsoleInput : public testing::Test {
  protected:
    void SetUp() override {
        console_ = GetStdHandle(STD_INPUT_HANDLE);
        DWORD mode = 0;
        ASSERT_TRUE(GetConsoleMode(console_, &mode))
            << "standard input is no console: run under tests/with_terminal.py";
        FlushConsoleInputBuffer(console_);
    }

    void TearDown() override {
        if (waiter_ != nullptr) {
            // A wait that never ended: a key lets it go, so the test can end.
            put({key_event(true, 'Q', L'q')});
            WaitForSingleObject(waiter_, 2000);
            CloseHandle(waiter_);
        }
    }

    void put(const std::vector<INPUT_RECORD>& events) {
        DWORD written = 0;
        ASSERT_TRUE(WriteConsoleInputW(console_, events.data(), static_cast<DWORD>(events.size()),
                                       &written));
        ASSERT_EQ(written, events.size());
    }

    DWORD pending() const {
        DWORD count = 0;
        GetNumberOfConsoleInputEvents(console_, &count);
        return count;
    }

    void start_waiting() {
        waiter_ = CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
                wait_for_key();
                return 0;
            },
            nullptr, 0, nullptr);
        ASSERT_NE(waiter_, nullptr);
    }

    bool wait_ended(DWORD timeout_ms) {
        if (WaitForSingleObject(waiter_, timeout_ms) != WAIT_OBJECT_0)
            return false;
        CloseHandle(waiter_);
        waiter_ = nullptr;
        return true;
    }

    // CPU time this process has used, in milliseconds.
    static ULONGLONG cpu_ms() {
        FILETIME created, exited, kernel, user;
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
        const auto ms = [](const FILETIME& time) {
            return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) /
                   10000;
        };
        return ms(kernel) + ms(user);
    }

    HANDLE console_ = nullptr;
    HANDLE waiter_ = nullptr;
};

// The wait looks at the input in batches; a key behind more events than one batch holds must
// still end it, and nothing of it stays behind.
TEST_F(ConsoleInput, KeyBehindManyOtherEventsEndsTheWait) {
    std::vector<INPUT_RECORD> events = no_keys(150);
    events.push_back(key_event(true, 'Q', L'q'));
    events.push_back(key_event(false, 'Q', L'q'));
    put(events);
    start_waiting();
    EXPECT_TRUE(wait_ended(5000)) << "the key was not seen";
    EXPECT_EQ(pending(), 0u);
}

// Events that are no keys are taken out of the way as they come, and the wait sleeps meanwhile
// rather than looking at the same events again and again. Only this process's own CPU time
// counts: what else the machine does is no measure of the wait.
TEST_F(ConsoleInput, OtherEventsAreDrainedWithoutSpinning) {
    start_waiting();
    put(no_keys(150));
    Sleep(200);
    const ULONGLONG cpu_before = cpu_ms();
    Sleep(800);
    // A wait that sleeps uses next to nothing (0 ms here); one that looks at the console without
    // a pause used 170 ms of these 800 under wine.
    const ULONGLONG used = cpu_ms() - cpu_before;
    EXPECT_LT(used, 50u) << "the wait spins: " << used << " ms of CPU in 800 ms";
    EXPECT_FALSE(wait_ended(0)) << "an event that is no key ended the wait";
    EXPECT_EQ(pending(), 0u) << "events left in front of the next key";
    put({key_event(true, VK_F5, 0)}); // a two-part key, with no character
    EXPECT_TRUE(wait_ended(5000));
}

// A key whose codes reach the console in pieces (ESC, then "OP" 30 ms later, as F1 comes over
// a slow link): the rest is swallowed with it, and nothing is left for whatever reads next. On
// a busy machine this test itself may put the rest later than a key's rest ever comes (100 ms
// after its start); such a try shows nothing, and is made again.
TEST_F(ConsoleInput, RestOfAKeyInPiecesIsSwallowed) {
    const ULONGLONG REST_LATEST_MS = 80;
    for (int attempt = 1;; ++attempt) {
        start_waiting();
        Sleep(100);
        const ULONGLONG started = GetTickCount64();
        put({key_event(true, VK_ESCAPE, 0x1B), key_event(false, VK_ESCAPE, 0x1B)});
        Sleep(30);
        put({key_event(true, 'O', L'O'), key_event(false, 'O', L'O'), key_event(true, 'P', L'P'),
             key_event(false, 'P', L'P')});
        const ULONGLONG rest_after = GetTickCount64() - started;
        ASSERT_TRUE(wait_ended(5000));
        if (rest_after > REST_LATEST_MS && attempt < 20) {
            FlushConsoleInputBuffer(console_);
            continue;
        }
        ASSERT_LE(rest_after, REST_LATEST_MS) << "the test never put the rest in time";
        EXPECT_EQ(pending(), 0u) << "the rest of the key was left behind";
        break;
    }
}

// Keys that give no character but a two-part code: each ends the wait, from the first
// function key to the last, the cursor and editing keys too.
class KeyWithoutACharacter : public ConsoleInput, public testing::WithParamInterface<WORD> {};

TEST_P(KeyWithoutACharacter, EndsTheWait) {
    start_waiting();
    Sleep(50);
    put({key_event(true, GetParam(), 0), key_event(false, GetParam(), 0)});
    EXPECT_TRUE(wait_ended(5000));
    EXPECT_EQ(pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyWithoutACharacter,
                         testing::Values(VK_F1, VK_F12, VK_PRIOR, VK_DOWN, VK_INSERT, VK_DELETE,
                                         VK_CLEAR),
                         [](const testing::TestParamInfo<WORD>& info) {
                             return "vk_" + std::to_string(info.param);
                         });

// A key held down repeats every 50 ms for as long as it is held; the wait swallows the rest of
// a key, but the repeats do not keep it waiting past about 0.6 s.
TEST_F(ConsoleInput, KeyHeldDownDoesNotStretchTheWait) {
    start_waiting();
    Sleep(50);
    const ULONGLONG pressed = GetTickCount64();
    std::thread holder([this] {
        for (int i = 0; i < 40; ++i) {
            put({key_event(true, 'A', L'a')});
            Sleep(50);
        }
    });
    const bool ended = wait_ended(5000);
    const ULONGLONG took = GetTickCount64() - pressed;
    holder.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 1200u) << "the repeats of a held key kept the wait going";
    FlushConsoleInputBuffer(console_);
}

// A console that refuses a large write at once, as consoles before Windows 8 do past about
// 64 KiB: the text reaches it whole, in smaller pieces, in order.
std::wstring received;
std::vector<DWORD> pieces;

BOOL WINAPI refuses_large_writes(HANDLE, const void* text, DWORD count, LPDWORD written, LPVOID) {
    if (count > 26000) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    received.append(static_cast<const wchar_t*>(text), count);
    pieces.push_back(count);
    *written = count;
    return TRUE;
}

TEST(ConsoleOutput, LargeTextReachesAConsoleThatRefusesItWhole) {
    std::wstring text;
    for (int i = 0; i < 10000; ++i)
        text += L"\u043f\u0443\u0442\u044c/";
    received.clear();
    pieces.clear();
    console_write = refuses_large_writes;
    write_console(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), text.size());
    console_write = WriteConsoleW;
    EXPECT_TRUE(received == text) << received.size() << " of " << text.size() << " units";
    EXPECT_GT(pieces.size(), 1u);
}

} // namespace
