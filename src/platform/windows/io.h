// Small helpers the Windows platform files share.
#pragma once

#include <cstddef>
#include <windows.h>

// Writes all of bytes at the file's current position, or at its end for a handle with
// append-only access. True when all were written; a write of nothing is a failure.
bool write_all(HANDLE file, const unsigned char* bytes, std::size_t count);

// What kind of object a handle reaches (GetFileType): an image and the log are files on a disk
// and nothing else. Tests put a stand-in here for what wine cannot open, such as a device that
// a path reaches.
using file_type_call = DWORD(WINAPI*)(HANDLE);
extern file_type_call file_type;
