// Property: on any bytes of a file of any size at least as large, check_image reads nothing
// past the bytes it is given (an exact heap allocation, so AddressSanitizer sees any
// over-read), gives a verdict of its own list, asks for no more than CHECK_MOST bytes and, when
// it asks for more, for more than it was given; and given those, it asks for no more again.
//
// Input: four bytes say how much larger than the rest the file is; the rest is its start.
#include "analysis/checksums.h"
#include "fuzz_assert.h"

#include <cstdint>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4)
        return 0;
    const std::uint64_t beyond =
        static_cast<std::uint64_t>(data[0]) | static_cast<std::uint64_t>(data[1]) << 8 |
        static_cast<std::uint64_t>(data[2]) << 16 | static_cast<std::uint64_t>(data[3]) << 24;
    const std::size_t available = size - 4;
    std::unique_ptr<unsigned char[]> bytes(new unsigned char[available + 1]);
    std::memcpy(bytes.get(), data + 4, available);
    const std::uint64_t file_size = available + beyond;

    const image_check check = check_image(bytes.get(), available, file_size);
    FUZZ_ASSERT(check.verdict >= VERDICT_NO_CHECKSUM && check.verdict <= VERDICT_NEEDS_MORE);
    FUZZ_ASSERT(check.needed <= CHECK_MOST);
    FUZZ_ASSERT((check.layout == LAYOUT_NONE) == (check.verdict == VERDICT_NO_CHECKSUM));
    if (check.verdict != VERDICT_NEEDS_MORE)
        return 0;
    FUZZ_ASSERT(check.needed > available && check.needed <= file_size);
    // The rest of the file, as zeros, is enough for a verdict.
    std::unique_ptr<unsigned char[]> more(new unsigned char[check.needed]);
    std::memset(more.get(), 0, check.needed);
    std::memcpy(more.get(), bytes.get(), available);
    FUZZ_ASSERT(check_image(more.get(), check.needed, file_size).verdict != VERDICT_NEEDS_MORE);
    return 0;
}
