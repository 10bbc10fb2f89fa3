#include "analysis/checksums.h"

#include <array>

namespace {

// The 8051's long jump, which its code starts with at the reset vector, and the return from an
// interrupt: what the next vector (at 0x0003) holds when it is not another long jump.
const unsigned char OP_LJMP = 0x02;
const unsigned char OP_RETI = 0x32;

const unsigned char WRAPPED_MARKER = 0xA5;
const std::size_t HEADER_SIZE = 0x80;
const std::size_t HEADER_MARKER_AT = 0x7E;
const unsigned char HEADER_MARKER = 0x5A;
const std::size_t HEADER_SUM_AT = 0x7F;
// Code must be long enough to show its first two vectors.
const std::size_t CODE_LEAST = 6;

// The CRC eight bytes at a time (slicing by 8): table k gives a byte's part of the CRC with k
// bytes after it. A whole image of 1 MiB is checked as fast as the page reads it.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr crc_tables make_crc_tables() {
    crc_tables tables = {};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        tables[0][i] = value;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    return tables;
}

constexpr crc_tables CRC_TABLES = make_crc_tables();

std::uint32_t u32_at(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t u16_at(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8;
}

// 8051 code starts with a long jump at its reset vector, and its next vector holds another or a
// return from an interrupt.
bool looks_like_code(const unsigned char* code) {
    return code[0] == OP_LJMP && (code[3] == OP_LJMP || code[3] == OP_RETI);
}

image_check none() {
    return {LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0, 0};
}

image_check needs(image_layout layout, std::uint64_t expected, std::size_t needed) {
    return {layout, VERDICT_NEEDS_MORE, expected, needed};
}

image_check verdict(image_layout layout, image_verdict verdict, std::uint64_t expected,
                    std::size_t needed) {
    return {layout, verdict, expected, needed};
}

// Once the layout is told and the whole of what it says is at hand: whether the checksums hold,
// and whether the file is as long as it says.
image_check judged(image_layout layout, bool holds, std::uint64_t expected, std::uint64_t size) {
    const std::size_t needed = static_cast<std::size_t>(expected);
    if (!holds)
        return verdict(layout, VERDICT_DAMAGED, expected, needed);
    return verdict(layout, size == expected ? VERDICT_WHOLE : VERDICT_LONGER, expected, needed);
}

// A 128-byte header that sums to itself and has its marker, then u16 N and code.
image_check check_header(const unsigned char* bytes, std::size_t available, std::uint64_t size) {
    const std::size_t code_at = HEADER_SIZE + 2;
    if (available < code_at + CODE_LEAST || bytes[HEADER_MARKER_AT] != HEADER_MARKER ||
        bytes[HEADER_SUM_AT] != byte_sum(bytes + 4, HEADER_SUM_AT - 4) ||
        !looks_like_code(bytes + code_at))
        return none();
    const std::uint64_t length = u16_at(bytes + HEADER_SIZE);
    const std::uint64_t expected = code_at + length + 2;
    if (length < CODE_LEAST)
        return none();
    if (size < expected)
        return verdict(LAYOUT_HEADER, VERDICT_CUT_SHORT, expected, available);
    if (available < expected)
        return needs(LAYOUT_HEADER, expected, static_cast<std::size_t>(expected));
    const bool holds = bytes[code_at + length + 1] == byte_sum(bytes + code_at, length);
    return judged(LAYOUT_HEADER, holds, expected, size);
}

// u32 N (below 2^24: its last byte is 0), code, and after it the marker, the sum and the CRC.
image_check check_wrapped(const unsigned char* bytes, std::size_t available, std::uint64_t size) {
    const std::size_t code_at = 4;
    if (available < code_at + CODE_LEAST || bytes[3] != 0 || !looks_like_code(bytes + code_at))
        return none();
    const std::uint64_t length = u32_at(bytes);
    const std::uint64_t expected = code_at + length + 6;
    if (length < CODE_LEAST)
        return none();
    if (size < expected) {
        // The file ends before its length says; without the marker, only a length within
        // reach of an image of this kind is taken for one.
        if (expected > CHECK_MOST)
            return none();
        return verdict(LAYOUT_WRAPPED, VERDICT_CUT_SHORT, expected, available);
    }
    if (expected > CHECK_MOST)
        return size == expected ? verdict(LAYOUT_WRAPPED, VERDICT_TOO_LARGE, expected, 0) : none();
    if (available < expected)
        return needs(LAYOUT_WRAPPED, expected, static_cast<std::size_t>(expected));
    const unsigned char* after = bytes + code_at + length;
    if (after[0] != WRAPPED_MARKER)
        return none();
    const bool holds = after[1] == byte_sum(bytes + code_at, length) &&
                       u32_at(after + 2) == crc32_of(bytes + code_at, length);
    return judged(LAYOUT_WRAPPED, holds, expected, size);
}

// u16 N, code, a byte and the code's sum, exactly as long as the file: nothing else tells it.
image_check check_length(const unsigned char* bytes, std::size_t available, std::uint64_t size) {
    const std::size_t code_at = 2;
    if (available < code_at + CODE_LEAST || !looks_like_code(bytes + code_at))
        return none();
    const std::uint64_t length = u16_at(bytes);
    const std::uint64_t expected = code_at + length + 2;
    if (length < CODE_LEAST || size != expected)
        return none();
    if (available < expected)
        return needs(LAYOUT_LENGTH, expected, static_cast<std::size_t>(expected));
    const bool holds = bytes[code_at + length + 1] == byte_sum(bytes + code_at, length);
    return judged(LAYOUT_LENGTH, holds, expected, size);
}

} // namespace

unsigned char byte_sum(const unsigned char* bytes, std::size_t count) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<unsigned char>(sum);
}

std::uint32_t crc32_of(const unsigned char* bytes, std::size_t count) {
    const auto& t = CRC_TABLES;
    std::uint32_t crc = 0xFFFFFFFFu;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const std::uint32_t low = crc ^ u32_at(bytes + i);
        const std::uint32_t high = u32_at(bytes + i + 4);
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^
              t[4][low >> 24] ^ t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^
              t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
    }
    for (; i < count; ++i)
        crc = t[0][(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

image_check check_image(const unsigned char* bytes, std::size_t available, std::uint64_t size) {
    if (available > size)
        available = static_cast<std::size_t>(size);
    if (available > CHECK_MOST)
        available = CHECK_MOST;
    for (image_check (*check)(const unsigned char*, std::size_t, std::uint64_t) :
         {check_header, check_wrapped, check_length}) {
        const image_check found = check(bytes, available, size);
        if (found.layout != LAYOUT_NONE)
            return found;
    }
    return none();
}
