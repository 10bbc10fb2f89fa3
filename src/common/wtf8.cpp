/*
 * Converts between UTF-16 units and WTF-8 without losing unpaired surrogates. Encoding joins each
 * valid surrogate pair into one code point and writes any other unit, a lone half included, as its
 * own one-to-three-byte sequence. Decoding accepts those sequences, surrogates included, and
 * splits points above U+FFFF back into pairs.
 */
#include "common/wtf8.h"

namespace {

const char32_t REPLACEMENT = 0xFFFD;

bool is_lead_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_trail_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

} // namespace

std::size_t wtf8_from_utf16(const utf16_unit* units, std::size_t count, char* out) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // The cast keeps the unit's 16-bit value whatever type utf16_unit is.
        char32_t point = static_cast<char16_t>(units[i]);
        // A pair becomes one code point; an unpaired half is encoded as it stands.
        if (is_lead_surrogate(point) && i + 1 < count &&
            is_trail_surrogate(static_cast<char16_t>(units[i + 1]))) {
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98
            // 80. A pair gives four bytes for two units, within WTF8_BYTES_PER_UNIT per unit.
            point =
                0x10000 + ((point - 0xD800) << 10) + (static_cast<char16_t>(units[i + 1]) - 0xDC00);
            ++i;
        }
        if (point < 0x80) {
            out[length++] = static_cast<char>(point);
        } else if (point < 0x800) {
            out[length++] = static_cast<char>(0xC0 | (point >> 6));
            out[length++] = static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out[length++] = static_cast<char>(0xE0 | (point >> 12));
            out[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out[length++] = static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out[length++] = static_cast<char>(0xF0 | (point >> 18));
            out[length++] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out[length++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out[length++] = static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return length;
}

std::size_t utf16_from_wtf8(const char* bytes, std::size_t count, utf16_unit* out) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < count) {
        const unsigned char lead = static_cast<unsigned char>(bytes[i]);
        // Leads C0, C1 and the continuation bytes 80..BF get size 0 and become U+FFFD.
        std::size_t size = lead < 0x80                    ? 1
                           : lead >= 0xF0 && lead <= 0xF4 ? 4
                           : lead >= 0xE0                 ? 3
                           : lead >= 0xC2 && lead < 0xE0  ? 2
                                                          : 0;
        char32_t point = size == 1   ? lead
                         : size == 2 ? lead & 0x1F
                         : size == 3 ? lead & 0x0F
                                     : lead & 0x07;
        for (std::size_t k = 1; k < size; ++k) {
            // A missing continuation byte, including one that would lie past count, invalidates
            // the whole lead.
            if (i + k >= count || !is_continuation(static_cast<unsigned char>(bytes[i + k]))) {
                size = 0;
                break;
            }
            point = (point << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        // Overlong forms and points past U+10FFFF are no encoding of anything.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (size == 0 || point < least[size] || point > 0x10FFFF) {
            out[length++] = static_cast<utf16_unit>(REPLACEMENT);
            // Only the lead byte is consumed on failure, so the bytes after it are tried anew: E0
            // 80 80 decodes to point 0, below 0x800, and gives three U+FFFD, one per byte.
            ++i;
            continue;
        }
        // Surrogate points from three-byte sequences are below 0x10000 and go out as single units,
        // which is how an unpaired half survives the round trip.
        if (point >= 0x10000) {
            out[length++] = static_cast<utf16_unit>(0xD800 + ((point - 0x10000) >> 10));
            out[length++] = static_cast<utf16_unit>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out[length++] = static_cast<utf16_unit>(point);
        }
        i += size;
    }
    return length;
}
