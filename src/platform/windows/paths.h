// File names as Windows takes them whatever their length.
#pragma once

#include <windows.h>

// The image path (WTF-8) as Windows' long-path form ("\\?\C:\...", "\\?\UNC\server\..."),
// so that a path longer than MAX_PATH opens too. Null for a path Windows cannot have, and for a
// device ("\\.\COM1", "NUL"): no device is an image, and opening one can have effects. The
// text lives until the next call.
const wchar_t* long_form(const char* path);
