// Whether an image is whole: each layout that carries checksums, whole and in each way it can
// be damaged, cut or extended, and code alone, which must never be taken for a damaged image.
#include "analysis/checksums.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using byte_vector = std::vector<unsigned char>;

// 8051 code as images start: a long jump at the reset vector, another at the next vector, then
// something of every byte value.
byte_vector code_of(std::size_t length) {
    byte_vector code(length);
    for (std::size_t i = 0; i < length; ++i)
        code[i] = static_cast<unsigned char>(i * 7 + 3);
    const unsigned char start[] = {0x02, 0x43, 0x1A, 0x02, 0x0E, 0x5B};
    for (std::size_t i = 0; i < sizeof start && i < length; ++i)
        code[i] = start[i];
    return code;
}

// Byte by byte: GCC 12 takes a vector's insert of another for a read of nothing.
void put(byte_vector& to, const byte_vector& bytes) {
    for (unsigned char byte : bytes)
        to.push_back(byte);
}

void put_u32(byte_vector& to, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        to.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void put_u16(byte_vector& to, std::uint32_t value) {
    to.push_back(static_cast<unsigned char>(value));
    to.push_back(static_cast<unsigned char>(value >> 8));
}

byte_vector wrapped(const byte_vector& code) {
    byte_vector image;
    put_u32(image, static_cast<std::uint32_t>(code.size()));
    put(image, code);
    image.push_back(0xA5);
    image.push_back(byte_sum(code.data(), code.size()));
    put_u32(image, crc32_of(code.data(), code.size()));
    return image;
}

byte_vector with_header(const byte_vector& code) {
    byte_vector image(0x80);
    for (std::size_t i = 0; i < 0x7E; ++i)
        image[i] = static_cast<unsigned char>(i * 13);
    image[0x7E] = 0x5A;
    image[0x7F] = byte_sum(image.data() + 4, 0x7F - 4);
    put_u16(image, static_cast<std::uint32_t>(code.size()));
    put(image, code);
    image.push_back(0x3C);
    image.push_back(byte_sum(code.data(), code.size()));
    return image;
}

byte_vector with_length(const byte_vector& code) {
    byte_vector image;
    put_u16(image, static_cast<std::uint32_t>(code.size()));
    put(image, code);
    image.push_back(0x3C);
    image.push_back(byte_sum(code.data(), code.size()));
    return image;
}

// Code alone, 0x0A06 bytes, that starts with a long jump to 0A02 and has one to 1234 at the
// next vector: its first two bytes say 0x0A02, its size less 4.
byte_vector code_reading_as_length() {
    byte_vector code = code_of(0x0A06);
    const unsigned char start[] = {0x02, 0x0A, 0x02, 0x02, 0x12, 0x34};
    for (std::size_t i = 0; i < sizeof start; ++i)
        code[i] = start[i];
    return code;
}

// Code followed by 3C and its sum, with no length before it.
byte_vector with_sum(byte_vector code) {
    const unsigned char sum = byte_sum(code.data(), code.size());
    code.push_back(0x3C);
    code.push_back(sum);
    return code;
}

byte_vector changed(byte_vector image, std::size_t at) {
    image[at] ^= 0x10;
    return image;
}

byte_vector cut(byte_vector image, std::size_t size) {
    image.resize(size);
    return image;
}

byte_vector longer(byte_vector image, std::size_t more) {
    image.insert(image.end(), more, 0xFF);
    return image;
}

struct check_case {
    const char* name;
    byte_vector image;
    image_layout layout;
    image_verdict verdict;
    std::uint64_t expected;
};

void PrintTo(const check_case& c, std::ostream* os) {
    *os << c.name;
}

const std::size_t CODE = 98006;
const std::size_t SHORT_CODE = 30000;
const std::size_t WRAPPED_SIZE = CODE + 10;
const std::size_t HEADER_SIZE = SHORT_CODE + 0x84;
const std::size_t LENGTH_SIZE = SHORT_CODE + 4;

class CheckImage : public testing::TestWithParam<check_case> {};

// The whole file at hand, as the page has it once it has read what the check needs.
TEST_P(CheckImage, TellsTheLayoutAndWhetherItHolds) {
    const check_case& c = GetParam();
    const image_check check = check_image(c.image.data(), c.image.size(), c.image.size());
    EXPECT_EQ(check.layout, c.layout);
    EXPECT_EQ(check.verdict, c.verdict);
    EXPECT_EQ(check.expected, c.expected);
    EXPECT_LE(check.needed, c.image.size());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, CheckImage,
    testing::Values(
        check_case{"wrapped_whole", wrapped(code_of(CODE)), LAYOUT_WRAPPED, VERDICT_WHOLE,
                   WRAPPED_SIZE},
        check_case{"wrapped_code_byte_changed", changed(wrapped(code_of(CODE)), 5000),
                   LAYOUT_WRAPPED, VERDICT_DAMAGED, WRAPPED_SIZE},
        check_case{"wrapped_last_code_byte_changed", changed(wrapped(code_of(CODE)), 4 + CODE - 1),
                   LAYOUT_WRAPPED, VERDICT_DAMAGED, WRAPPED_SIZE},
        check_case{"wrapped_sum_changed", changed(wrapped(code_of(CODE)), 4 + CODE + 1),
                   LAYOUT_WRAPPED, VERDICT_DAMAGED, WRAPPED_SIZE},
        check_case{"wrapped_crc_changed", changed(wrapped(code_of(CODE)), WRAPPED_SIZE - 1),
                   LAYOUT_WRAPPED, VERDICT_DAMAGED, WRAPPED_SIZE},
        check_case{"wrapped_cut_short", cut(wrapped(code_of(CODE)), 70000), LAYOUT_WRAPPED,
                   VERDICT_CUT_SHORT, WRAPPED_SIZE},
        check_case{"wrapped_without_its_last_byte", cut(wrapped(code_of(CODE)), WRAPPED_SIZE - 1),
                   LAYOUT_WRAPPED, VERDICT_CUT_SHORT, WRAPPED_SIZE},
        check_case{"wrapped_with_bytes_past_its_end", longer(wrapped(code_of(CODE)), 512),
                   LAYOUT_WRAPPED, VERDICT_LONGER, WRAPPED_SIZE},
        check_case{"wrapped_damaged_and_longer", longer(changed(wrapped(code_of(CODE)), 9), 512),
                   LAYOUT_WRAPPED, VERDICT_DAMAGED, WRAPPED_SIZE},
        // Its marker is not where its length says: not this layout after all.
        check_case{"wrapped_marker_missing", changed(wrapped(code_of(CODE)), 4 + CODE), LAYOUT_NONE,
                   VERDICT_NO_CHECKSUM, 0},
        check_case{"header_whole", with_header(code_of(SHORT_CODE)), LAYOUT_HEADER, VERDICT_WHOLE,
                   HEADER_SIZE},
        check_case{"header_code_byte_changed", changed(with_header(code_of(SHORT_CODE)), 0x900),
                   LAYOUT_HEADER, VERDICT_DAMAGED, HEADER_SIZE},
        check_case{"header_sum_changed", changed(with_header(code_of(SHORT_CODE)), HEADER_SIZE - 1),
                   LAYOUT_HEADER, VERDICT_DAMAGED, HEADER_SIZE},
        check_case{"header_cut_short", cut(with_header(code_of(SHORT_CODE)), 20000), LAYOUT_HEADER,
                   VERDICT_CUT_SHORT, HEADER_SIZE},
        check_case{"header_with_bytes_past_its_end", longer(with_header(code_of(SHORT_CODE)), 3),
                   LAYOUT_HEADER, VERDICT_LONGER, HEADER_SIZE},
        // A header that does not sum to itself, or has no marker, is no header.
        check_case{"header_own_sum_wrong", changed(with_header(code_of(SHORT_CODE)), 0x40),
                   LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        check_case{"header_marker_wrong", changed(with_header(code_of(SHORT_CODE)), 0x7E),
                   LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        check_case{"length_whole", with_length(code_of(SHORT_CODE)), LAYOUT_LENGTH, VERDICT_WHOLE,
                   LENGTH_SIZE},
        check_case{"length_code_byte_changed", changed(with_length(code_of(SHORT_CODE)), 300),
                   LAYOUT_LENGTH, VERDICT_DAMAGED, LENGTH_SIZE},
        check_case{"length_sum_changed", changed(with_length(code_of(SHORT_CODE)), LENGTH_SIZE - 1),
                   LAYOUT_LENGTH, VERDICT_DAMAGED, LENGTH_SIZE},
        // Only its length matching the file tells this layout: cut or extended, it is not told.
        check_case{"length_cut", cut(with_length(code_of(SHORT_CODE)), 20000), LAYOUT_NONE,
                   VERDICT_NO_CHECKSUM, 0},
        check_case{"length_with_bytes_past_its_end", longer(with_length(code_of(SHORT_CODE)), 2),
                   LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        // Code alone, and code followed by a byte and its sum with no length (as some dumps
        // are): no checksum, never damaged.
        check_case{"code_alone", code_of(60902), LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        check_case{"code_then_3C_and_sum", with_sum(code_of(60902)), LAYOUT_NONE,
                   VERDICT_NO_CHECKSUM, 0},
        // Its long jump to 0A02 reads as a length of 0x0A02 that matches the file; the next
        // vector's long jump, to 1234, tells it is code.
        check_case{"code_alone_whose_first_bytes_read_as_its_length", code_reading_as_length(),
                   LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        check_case{"empty", {}, LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0},
        check_case{
            "five_bytes", {0x10, 0x00, 0x00, 0x00, 0x02}, LAYOUT_NONE, VERDICT_NO_CHECKSUM, 0}),
    [](const testing::TestParamInfo<check_case>& info) { return info.param.name; });

// Lengths that point past the most the page reads, or that overflow.
TEST(CheckImage, LengthsPastWhatIsReadOrThatOverflow) {
    // As long as it says, and longer than 1 MiB: too large to check, and nothing is read.
    const byte_vector big = wrapped(code_of(CHECK_MOST));
    image_check check = check_image(big.data(), 65536, big.size());
    EXPECT_EQ(check.layout, LAYOUT_WRAPPED);
    EXPECT_EQ(check.verdict, VERDICT_TOO_LARGE);
    EXPECT_EQ(check.needed, 0u);
    // A length past 1 MiB in a file that is not as long: nothing is said.
    byte_vector far = wrapped(code_of(4096));
    far[2] = 0x20; // 2 MiB and more
    check = check_image(far.data(), far.size(), far.size());
    EXPECT_EQ(check.verdict, VERDICT_NO_CHECKSUM);
    // A length of 2^24 or more, in a file as long as it says: no image of this kind is, so no
    // layout (its last byte is not 0).
    byte_vector beyond = far;
    beyond[0] = beyond[1] = beyond[2] = 0;
    beyond[3] = 0x01;
    check = check_image(beyond.data(), beyond.size(), 0x01000000ull + 10);
    EXPECT_EQ(check.verdict, VERDICT_NO_CHECKSUM);
    // The largest u32 a length can hold has a last byte that is not 0: no layout.
    byte_vector huge = far;
    huge[0] = huge[1] = huge[2] = huge[3] = 0xFF;
    check = check_image(huge.data(), huge.size(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(check.verdict, VERDICT_NO_CHECKSUM);
    // A size larger than the bytes given is taken as the file's; the bytes past those given
    // are never read.
    const byte_vector whole = wrapped(code_of(CODE));
    check = check_image(whole.data(), 100, whole.size());
    EXPECT_EQ(check.verdict, VERDICT_NEEDS_MORE);
    EXPECT_EQ(check.needed, WRAPPED_SIZE);
}

// The first 64 KiB of a longer image say what more the check needs; given it, the verdict.
TEST(CheckImage, AsksForWhatItNeedsAndNoMore) {
    const byte_vector image = wrapped(code_of(CODE));
    const image_check first = check_image(image.data(), 65536, image.size());
    EXPECT_EQ(first.layout, LAYOUT_WRAPPED);
    EXPECT_EQ(first.verdict, VERDICT_NEEDS_MORE);
    EXPECT_EQ(first.needed, WRAPPED_SIZE);
    EXPECT_EQ(check_image(image.data(), first.needed, image.size()).verdict, VERDICT_WHOLE);
    const byte_vector header = with_header(code_of(65535));
    EXPECT_EQ(check_image(header.data(), 65536, header.size()).needed, header.size());
}

TEST(CheckImage, SumAndCrcAreTheCommonOnes) {
    const unsigned char text[] = "123456789";
    EXPECT_EQ(crc32_of(text, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_of(text, 0), 0u);
    // Past eight bytes, whole blocks of eight and what is left after them (zlib's values).
    std::vector<unsigned char> counting;
    for (int i = 0; i < 1024; ++i)
        counting.push_back(static_cast<unsigned char>(i));
    EXPECT_EQ(crc32_of(counting.data(), counting.size()), 0xB70B4C26u);
    counting.insert(counting.end(), {'a', 'b', 'c'});
    EXPECT_EQ(crc32_of(counting.data(), counting.size()), 0xC2FAA2A6u);
    const std::vector<unsigned char> zeros(1000);
    EXPECT_EQ(crc32_of(zeros.data(), zeros.size()), 0x060B1780u);
    EXPECT_EQ(byte_sum(text, 9), static_cast<unsigned char>(0x31 + 0x32 + 0x33 + 0x34 + 0x35 +
                                                            0x36 + 0x37 + 0x38 + 0x39));
}

// The real images: the USB4 bridge's release is wrapped and whole; the others are code alone,
// one of them code followed by 3C and its sum.
TEST(CheckImage, RealImages) {
    const std::string fixtures = shared_fixtures_dir();
    if (fixtures.empty())
        GTEST_SKIP() << "no real images: they are not part of the repository; put them in "
                        "../shared/fixtures beside the checkout to check them";
    const std::pair<const char*, image_verdict> images[] = {
        {"bridge-fw-141126_A1_CC_40.bin", VERDICT_NO_CHECKSUM},
        {"bridge-fw-140509_A1_82_40.bin", VERDICT_NO_CHECKSUM},
        {"nvme-bridge-fw-200811_81_00_00.bin", VERDICT_NO_CHECKSUM},
        {"usb4-bridge-fw-240417_85_00_00.bin", VERDICT_WHOLE},
    };
    for (const auto& [name, verdict] : images) {
        std::ifstream in(fixtures + "/" + name, std::ios::binary);
        const byte_vector image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        ASSERT_FALSE(image.empty()) << name;
        EXPECT_EQ(check_image(image.data(), image.size(), image.size()).verdict, verdict) << name;
    }
}

} // namespace
