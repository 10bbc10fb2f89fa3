// Text output in which every newline becomes CR LF, so the console and the results log hold
// the same bytes on every platform.
#pragma once

#include <cstdarg>
#include <cstddef>

// Where text goes: bytes and their count, in one call.
using text_emitter = void (*)(void* context, const unsigned char* bytes, std::size_t count);

// Collects formatted text in a caller-owned buffer and hands it to `flush` whenever the buffer
// fills up and when `sink_flush` is called.
struct text_sink {
    unsigned char* buffer;
    std::size_t capacity;
    std::size_t length;
    text_emitter flush;
    void* context;
};

// Formats into the sink. Conversions: %s text, %d decimal int, %02X two-digit upper-case
// hex, %% a percent sign, each as printf has it, so the compiler checks the arguments. Any
// other character after % stands for itself. Arguments are data: a '%' inside a %s argument
// is written as it is.
[[gnu::format(printf, 2, 3)]] void sink_format(text_sink* sink, const char* format, ...);
void sink_vformat(text_sink* sink, const char* format, std::va_list args);
void sink_flush(text_sink* sink);

// Formats the text whole, however long its arguments are, and hands it to emit in one call.
// Returns 0, having emitted nothing, when there is no memory for a text that long.
int emit_whole_text(text_emitter emit, void* context, const char* format, std::va_list args);

// Formats to standard output and flushes before returning, so every message is out before
// anything else happens (a key wait, the process ending). A message leaves in one write
// (in pieces only should there be no memory for it whole).
[[gnu::format(printf, 1, 2)]] void print_text(const char* format, ...);
