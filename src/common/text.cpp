/*
 * Formats printf-style text into a text_sink, turning each newline into CR LF, and hands the bytes
 * to an emitter. emit_whole_text formats twice: once into a counting sink that only adds up byte
 * counts, then into a buffer of exactly that size, so the emitter gets the whole text in one call.
 * print_text builds on it and falls back to a fixed buffer flushed in pieces.
 */
#include "common/text.h"

#include "platform/platform.h"

#include <cstdlib>

namespace {

void put_byte(text_sink* sink, unsigned char byte) {
    // Flushing before the write, not after, lets a sink whose capacity equals its text's length
    // hold it all until sink_flush.
    if (sink->length == sink->capacity)
        sink_flush(sink);
    sink->buffer[sink->length++] = byte;
}

// Every newline leaves as CR LF, whether it comes from a format or from an argument.
void put_char(text_sink* sink, char c) {
    if (c == '\n')
        put_byte(sink, '\r');
    put_byte(sink, static_cast<unsigned char>(c));
}

void put_text(text_sink* sink, const char* text) {
    for (; *text != '\0'; ++text)
        put_char(sink, *text);
}

void put_decimal(text_sink* sink, int value) {
    char digits[12];
    int count = 0;
    // Work in the negative range so that INT_MIN needs no special case.
    int rest = value < 0 ? value : -value;
    do {
        // rest % 10 lies in -9..0, so '0' minus it is the digit: for 35, rest -35 gives '5', then
        // -3 gives '3'. Digits are stored backwards and written in reverse below.
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        put_byte(sink, '-');
    while (count > 0)
        put_byte(sink, static_cast<unsigned char>(digits[--count]));
}

void put_hex_byte(text_sink* sink, unsigned value) {
    static const char hex[] = "0123456789ABCDEF";
    // Only the low eight bits of value are printed.
    put_byte(sink, static_cast<unsigned char>(hex[(value >> 4) & 0xF]));
    put_byte(sink, static_cast<unsigned char>(hex[value & 0xF]));
}

void write_stdout_flush(void*, const unsigned char* bytes, std::size_t count) {
    write_stdout(bytes, count);
}

void count_flush(void* context, const unsigned char*, std::size_t count) {
    *static_cast<std::size_t*>(context) += count;
}

std::size_t formatted_length(const char* format, std::va_list args) {
    unsigned char scratch[256];
    std::size_t length = 0;
    // The flush only adds to length, so scratch is reused and the count includes the CR put before
    // each newline.
    text_sink counter = {scratch, sizeof scratch, 0, count_flush, &length};
    sink_vformat(&counter, format, args);
    sink_flush(&counter);
    return length;
}

// Texts up to this long need no memory of their own: every ordinary message and line.
unsigned char short_text[4096];

} // namespace

void sink_vformat(text_sink* sink, const char* format, std::va_list args) {
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            put_char(sink, *p);
            continue;
        }
        ++p;
        // A lone % at the end of the format is dropped.
        if (*p == '\0')
            break;
        if (*p == 's') {
            put_text(sink, va_arg(args, const char*));
        } else if (*p == 'd') {
            put_decimal(sink, va_arg(args, int));
        } else if (p[0] == '0' && p[1] == '2' && p[2] == 'X') {
            put_hex_byte(sink, va_arg(args, unsigned));
            p += 2;
        } else {
            put_char(sink, *p);
        }
    }
}

void sink_format(text_sink* sink, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    sink_vformat(sink, format, args);
    va_end(args);
}

void sink_flush(text_sink* sink) {
    if (sink->length > 0)
        sink->flush(sink->context, sink->buffer, sink->length);
    sink->length = 0;
}

int emit_whole_text(text_emitter emit, void* context, const char* format, std::va_list args) {
    std::va_list measured;
    // Formatting consumes a va_list, so the measuring pass gets a copy and args stays fresh for
    // the real pass.
    va_copy(measured, args);
    const std::size_t length = formatted_length(format, measured);
    va_end(measured);
    unsigned char* buffer = short_text;
    if (length > sizeof short_text) {
        buffer = static_cast<unsigned char*>(std::malloc(length));
        if (buffer == nullptr)
            return 0;
    }
    // Capacity equal to the measured length makes the single sink_flush below the only call to
    // emit.
    text_sink sink = {buffer, length, 0, emit, context};
    sink_vformat(&sink, format, args);
    sink_flush(&sink);
    if (buffer != short_text)
        std::free(buffer);
    return 1;
}

void print_text(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // args may not be used again once passed to emit_whole_text, so the fallback formats from this
    // copy.
    va_copy(again, args);
    if (!emit_whole_text(write_stdout_flush, nullptr, format, args)) {
        // Console text may go in pieces rather than not at all.
        text_sink sink = {short_text, sizeof short_text, 0, write_stdout_flush, nullptr};
        sink_vformat(&sink, format, again);
        sink_flush(&sink);
    }
    va_end(again);
    va_end(args);
}
