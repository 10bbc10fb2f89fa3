/*
 * Tests the WTF-8 conversion between UTF-16 units and bytes. encode and decode wrap the two
 * converters: each sizes its output for the worst case, then shrinks it to the count the converter
 * returns. The parameterised cases check both directions for every name, including unpaired
 * surrogates, which must come back unchanged. A separate test checks that bytes which encode
 * nothing decode to U+FFFD units.
 */
#include "common/wtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utf16 = std::basic_string<utf16_unit>;

std::string encode(const utf16& units) {
    // WTF8_BYTES_PER_UNIT bytes per unit is the room given to the encoder; the resize keeps only
    // the count wtf8_from_utf16 reports.
    std::string out(WTF8_BYTES_PER_UNIT * units.size(), '\0');
    out.resize(wtf8_from_utf16(units.data(), units.size(), out.data()));
    return out;
}

utf16 decode(const std::string& bytes) {
    // Room for one unit per input byte, cut back to the count utf16_from_wtf8 returns.
    utf16 out(bytes.size(), 0);
    out.resize(utf16_from_wtf8(bytes.data(), bytes.size(), out.data()));
    return out;
}

// Takes plain unsigned numbers so surrogate values can be written directly, then narrows each one
// to utf16_unit.
utf16 units(std::initializer_list<unsigned> list) {
    utf16 out;
    for (unsigned unit : list)
        out.push_back(static_cast<utf16_unit>(unit));
    return out;
}

struct wtf8_case {
    const char* name;
    utf16 units;
    std::string bytes;
};

void PrintTo(const wtf8_case& c, std::ostream* os) {
    *os << c.name;
}

class Wtf8 : public testing::TestWithParam<wtf8_case> {};

// A file name goes to WTF-8 and back to the very same UTF-16 units, valid or not.
TEST_P(Wtf8, EncodesAndRoundTrips) {
    // The units must encode to exactly these bytes.
    EXPECT_EQ(encode(GetParam().units), GetParam().bytes);
    // The same bytes must decode back to the original units, so unpaired surrogates survive the
    // round trip.
    EXPECT_EQ(decode(GetParam().bytes), GetParam().units);
}

// A reversed pair is not joined: each half is encoded on its own. A lead surrogate at the very end
// must not be held back waiting for a trail.
INSTANTIATE_TEST_SUITE_P(
    Names, Wtf8,
    testing::Values(wtf8_case{"ascii", units({'a', '.', 'b'}), "a.b"},
                    wtf8_case{"latin", units({'c', 0xE9}), "c\xC3\xA9"},
                    // The last of two bytes and the first of three.
                    wtf8_case{"nko_u07ff", units({0x07FF}), "\xDF\xBF"},
                    wtf8_case{"samaritan_u0800", units({0x0800}), "\xE0\xA0\x80"},
                    wtf8_case{"fullwidth_a", units({0xFF41}), "\xEF\xBD\x81"},
                    wtf8_case{"emoji_pair", units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
                    wtf8_case{"lone_lead", units({'x', 0xD83D, 'y'}), "x\xED\xA0\xBDy"},
                    wtf8_case{"lone_trail", units({0xDE00}), "\xED\xB8\x80"},
                    wtf8_case{"reversed_pair", units({0xDE00, 0xD83D}), "\xED\xB8\x80\xED\xA0\xBD"},
                    wtf8_case{"lead_at_end", units({'a', 0xD800}), "a\xED\xA0\x80"}),
    [](const testing::TestParamInfo<wtf8_case>& info) { return info.param.name; });

// Each byte of a cut-short, overlong or out-of-range sequence gives its own U+FFFD, so the
// four-byte cases yield four units.
TEST(Wtf8Decode, WhatIsNoEncodingBecomesReplacementCharacters) {
    EXPECT_EQ(decode("\xFF"), units({0xFFFD}));
    EXPECT_EQ(decode("a\xC3"), units({'a', 0xFFFD})) << "cut short";
    EXPECT_EQ(decode("\xC0\xAF"), units({0xFFFD, 0xFFFD})) << "overlong";
    EXPECT_EQ(decode("\xE0\x80\xAF"), units({0xFFFD, 0xFFFD, 0xFFFD})) << "overlong";
    // U+FFFF in four bytes: a second spelling of a name that has it in three.
    EXPECT_EQ(decode("\xF0\x8F\xBF\xBF"), units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD})) << "overlong";
    EXPECT_EQ(decode("\xF4\x90\x80\x80"), units({0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}))
        << "past U+10FFFF";
}

} // namespace
