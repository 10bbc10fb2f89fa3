// The key wait on a Windows console whose input holds events that are no keys: key releases,
// a modifier on its own, mouse, focus, menu and size events. Runs under wine with its standard
// input on a terminal (tests/with_terminal.py), which gives it a console; the events are put
// in that console's input with WriteConsoleInputW, as the console puts them there itself.
#include "platform/platform.h"

#include <gtest/gtest.h>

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
// a slow link): the rest is swallowed with it, and nothing is left for whatever reads next.
TEST_F(ConsoleInput, RestOfAKeyInPiecesIsSwallowed) {
    start_waiting();
    Sleep(100);
    put({key_event(true, VK_ESCAPE, 0x1B), key_event(false, VK_ESCAPE, 0x1B)});
    Sleep(30);
    put({key_event(true, 'O', L'O'), key_event(false, 'O', L'O'), key_event(true, 'P', L'P'),
         key_event(false, 'P', L'P')});
    EXPECT_TRUE(wait_ended(5000));
    EXPECT_EQ(pending(), 0u) << "the rest of the key was left behind";
}

} // namespace
