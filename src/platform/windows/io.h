// Small helpers the Windows platform files share.
#pragma once

#include <cstddef>
#include <windows.h>

// Writes all of bytes at the file's current position, or at its end for a handle with
// append-only access. True when all were written; a write of nothing is a failure.
bool write_all(HANDLE file, const unsigned char* bytes, std::size_t count);
