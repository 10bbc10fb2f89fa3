// What an image says of itself: some images carry checksums of their code, laid out in one of a
// few ways, and whether those hold tells a whole image from a damaged or cut one. A layout is
// told only by strong signs (its length matching the file, its marker bytes, its header's own
// sum, the code's first bytes), so that code alone is never taken for a damaged image.
#pragma once

#include <cstddef>
#include <cstdint>

// The most of a file that is ever read to check it.
constexpr std::size_t CHECK_MOST = 1 << 20;

enum image_layout {
    // Code alone, or nothing known: no checksum to check.
    LAYOUT_NONE,
    // u32 N, N bytes of code, 0xA5, the code's sum, the code's CRC-32 (USB4 bridge releases).
    LAYOUT_WRAPPED,
    // A 128-byte header with its own sum, u16 N, N bytes of code, a byte, the code's sum.
    LAYOUT_HEADER,
    // u16 N, N bytes of code, a byte, the code's sum.
    LAYOUT_LENGTH,
};

enum image_verdict {
    VERDICT_NO_CHECKSUM,
    VERDICT_WHOLE,
    VERDICT_DAMAGED,
    VERDICT_CUT_SHORT,
    VERDICT_LONGER,
    VERDICT_TOO_LARGE,
    // The layout is told, but its checksums need more of the file: `needed` bytes.
    VERDICT_NEEDS_MORE,
};

struct image_check {
    image_layout layout;
    image_verdict verdict;
    // The file's size as its layout says it is (0 without a layout).
    std::uint64_t expected;
    // How many of the file's first bytes the check needs (never more than CHECK_MOST).
    std::size_t needed;
};

// The check of a file of `size` bytes whose first `available` bytes are at `bytes`
// (available is at most size; bytes past it are never read).
image_check check_image(const unsigned char* bytes, std::size_t available, std::uint64_t size);

// The 8-bit sum of the bytes, and their CRC-32 as zlib and PNG compute it.
unsigned char byte_sum(const unsigned char* bytes, std::size_t count);
std::uint32_t crc32_of(const unsigned char* bytes, std::size_t count);
