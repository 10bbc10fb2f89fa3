// Text as Windows shows and stores it. Inside the tool, text is WTF-8: the arguments arrive as
// UTF-16 and are carried in WTF-8, so that a name outside every code page survives.
#pragma once

#include <cstddef>

// The text as UTF-16, for the console and for file names. Returns the number of units; the
// buffer lives until the next call and holds a terminator after them.
std::size_t wide_text(const char* text, std::size_t count, const wchar_t** wide);

// The text as it goes into a file or a pipe: in the ANSI code page when that holds every
// character, byte for byte what a program of the ANSI world writes; otherwise in UTF-8, the
// one encoding that keeps them all. Returns the number of bytes; the buffer lives until the
// next call.
std::size_t file_text(const unsigned char* text, std::size_t count, const unsigned char** bytes);
