#include "platform/windows/encoding.h"

#include "common/text.h"
#include "common/wtf8.h"

#include <windows.h>

namespace {

// The longest message or log line on Windows: the longest command line, each unit taking up
// to three bytes and every byte a newline turned into CR LF, and the text around it.
const std::size_t LONGEST_TEXT = 2 * WTF8_BYTES_PER_UNIT * 32767 + 256;

// A whole message or log line at a time, so that one path gets one encoding.
wchar_t wide_buffer[LONGEST_TEXT + 1];
unsigned char byte_buffer[3 * LONGEST_TEXT];

} // namespace

std::size_t wide_text(const char* text, std::size_t count, const wchar_t** wide) {
    if (count > LONGEST_TEXT)
        count = LONGEST_TEXT;
    const std::size_t units = utf16_from_wtf8(text, count, wide_buffer);
    wide_buffer[units] = L'\0';
    *wide = wide_buffer;
    return units;
}

std::size_t file_text(const unsigned char* text, std::size_t count, const unsigned char** bytes) {
    const wchar_t* wide = nullptr;
    const int units =
        static_cast<int>(wide_text(reinterpret_cast<const char*>(text), count, &wide));
    char* out = reinterpret_cast<char*>(byte_buffer);
    *bytes = byte_buffer;
    if (units == 0)
        return 0;
    // No best fit: a character the code page lacks must not turn into a look-alike.
    BOOL lost = FALSE;
    int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, out,
                                     sizeof byte_buffer, nullptr, &lost);
    if (length > 0 && !lost)
        return static_cast<std::size_t>(length);
    length =
        WideCharToMultiByte(CP_UTF8, 0, wide, units, out, sizeof byte_buffer, nullptr, nullptr);
    return length > 0 ? static_cast<std::size_t>(length) : 0;
}
