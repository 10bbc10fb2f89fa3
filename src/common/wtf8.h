// Windows file names are UTF-16 that need not be valid: an unpaired surrogate is a legal name.
// Inside the tool such a name travels as WTF-8, the UTF-8 encoding generalised to surrogate
// code points, so that it converts back to exactly the same UTF-16 units.
#pragma once

#include <climits>
#include <cstddef>
#include <cwchar>

// One UTF-16 code unit: Windows' wchar_t, or char16_t where wchar_t is wider.
#if WCHAR_MAX == 0xFFFF
using utf16_unit = wchar_t;
#else
using utf16_unit = char16_t;
#endif

// The most bytes one UTF-16 unit can take in WTF-8.
constexpr std::size_t WTF8_BYTES_PER_UNIT = 3;

// Encodes count units into out, which must have room for WTF8_BYTES_PER_UNIT * count bytes;
// returns the number of bytes written (no terminator).
std::size_t wtf8_from_utf16(const utf16_unit* units, std::size_t count, char* out);

// Decodes count bytes into out, which must have room for count units; returns the number of
// units written. A byte sequence that is not WTF-8 becomes U+FFFD per byte.
std::size_t utf16_from_wtf8(const char* bytes, std::size_t count, utf16_unit* out);
