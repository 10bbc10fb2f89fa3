// Writing to the console, apart for tests, with the call that does it: WriteConsoleW, or a
// test's stand-in for a console that refuses a large write (consoles before Windows 8 refuse
// about 64 KiB at once).
#pragma once

#include <cstddef>
#include <windows.h>

using console_write_call = BOOL(WINAPI*)(HANDLE, const void*, DWORD, LPDWORD, LPVOID);
extern console_write_call console_write;

// Writes all of text in one call where the console takes it, in pieces where it does not.
void write_console(HANDLE console, const wchar_t* text, std::size_t count);
