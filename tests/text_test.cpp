#include "common/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

void collect(void* context, const unsigned char* bytes, std::size_t count) {
    static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), count);
}

// Formats through a sink whose buffer holds only `capacity` bytes, so long output is flushed
// in many pieces. Unchecked, so that a test can hand it a conversion printf does not know.
std::string format_with(std::size_t capacity, const char* format, ...) {
    std::string out;
    unsigned char buffer[64];
    text_sink sink = {buffer, capacity, 0, collect, &out};
    std::va_list args;
    va_start(args, format);
    sink_vformat(&sink, format, args);
    va_end(args);
    sink_flush(&sink);
    return out;
}

TEST(TextSink, NewlinesBecomeCrLfInFormatsAndArguments) {
    EXPECT_EQ(format_with(64, "a\nb\n"), "a\r\nb\r\n");
    EXPECT_EQ(format_with(64, "%s\n", "x\ny"), "x\r\ny\r\n");
    EXPECT_EQ(format_with(64, "\r"), "\r") << "a lone CR is not a newline";
}

TEST(TextSink, ArgumentsAreData) {
    EXPECT_EQ(format_with(64, "%s: Open File Error\n", "%s%n%d.bin"),
              "%s%n%d.bin: Open File Error\r\n");
    EXPECT_EQ(format_with(64, "100%% %q"), "100% q");
}

TEST(TextSink, Numbers) {
    EXPECT_EQ(format_with(64, "[%d] [%d] [%d]", 0, 35, -7), "[0] [35] [-7]");
    EXPECT_EQ(format_with(64, "%d %d", INT_MAX, INT_MIN), "2147483647 -2147483648");
    EXPECT_EQ(format_with(64, "%02X%02X%02X", 0x00u, 0x0Au, 0xFFu), "000AFF");
}

TEST(TextSink, LongOutputSurvivesEveryBufferSize) {
    std::string path(1000, 'p');
    for (std::size_t i = 0; i < path.size(); i += 7)
        path[i] = '\n';
    std::string expected;
    for (char c : path)
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    expected += " - Not found\r\n";
    for (std::size_t capacity : {1, 2, 3, 64})
        EXPECT_EQ(format_with(capacity, "%s - Not found\n", path.c_str()), expected)
            << "capacity " << capacity;
}

// Each piece handed over by one call.
void collect_pieces(void* context, const unsigned char* bytes, std::size_t count) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(
        reinterpret_cast<const char*>(bytes), count);
}

std::vector<std::string> whole_pieces(const char* format, ...) {
    std::vector<std::string> pieces;
    std::va_list args;
    va_start(args, format);
    EXPECT_EQ(emit_whole_text(collect_pieces, &pieces, format, args), 1);
    va_end(args);
    return pieces;
}

// A log line leaves in one write whatever its length: kernels with larger pages pass single
// arguments of 512 KiB or 2 MiB, and newlines in them double.
TEST(WholeText, LeavesInOneCallWhateverItsLength) {
    for (std::size_t length : {0, 10, 4090, 4096, 300000, 2 * 1024 * 1024}) {
        std::string path(length, 'p');
        for (std::size_t i = 0; i < length; i += 5)
            path[i] = '\n';
        std::string expected;
        for (char c : path)
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        expected += " - Not found\r\n";
        const std::vector<std::string> pieces = whole_pieces("%s - Not found\n", path.c_str());
        ASSERT_EQ(pieces.size(), 1u) << "a path of " << length << " bytes";
        EXPECT_TRUE(pieces[0] == expected) << "a path of " << length << " bytes";
    }
}

} // namespace
