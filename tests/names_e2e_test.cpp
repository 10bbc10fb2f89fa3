// File names from all over the world: every name the system can hold opens, and only that
// file. Names are given in UTF-8 here, as a Unix shell passes them. The Windows build gets them
// as UTF-16 and writes a name in the ANSI code page (1252 under the suite's locale) when that
// holds all of it, otherwise in UTF-8.
#include "expected.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

const char LOG[] = "tolmarik.txt";
const bytes SAMPLE_RESULT = "130627_00_00_02 [6]";

// The sample with another first version byte: 990627_00_00_02.
bytes other_image() {
    bytes image = sample_image();
    image[0x124] = static_cast<char>(0x99);
    return image;
}

struct name_case {
    const char* name;
    std::string file;     // the file made in the folder the tool runs in, "" for none
    std::string argument; // the image path given
    bytes result;         // "130627_00_00_02 [6]", or "" when the file is missing
    // How the Windows build writes the path, where that differs from the argument's bytes.
    bytes windows_text = "";
};

void PrintTo(const name_case& c, std::ostream* os) {
    *os << c.name;
}

class Names : public testing::TestWithParam<name_case> {};

TEST_P(Names, OpenTheirOwnFileAndShowTheirName) {
    const name_case& c = GetParam();
    scratch_dir dir;
    // A look-alike of each name, with another version, that must never be opened instead.
    write_file(dir / "a.bin", other_image());
    write_file(dir / "cafe.bin", other_image());
    if (!c.file.empty())
        write_file(dir / c.file, sample_image());
    const bytes shown =
        tool_is_windows() && !c.windows_text.empty() ? c.windows_text : bytes(c.argument);

    const tool_result r = run_tool({c.argument, "y"}, dir.path());
    EXPECT_EQ(r.status, 1);
    if (c.result.empty()) {
        EXPECT_EQ(r.out, BANNER + open_error(shown));
        EXPECT_EQ(read_file(dir / LOG), "");
    } else {
        EXPECT_EQ(r.out, BANNER + "Img version: " + c.result + "\r\n");
        EXPECT_EQ(read_file(dir / LOG), shown + " - " + c.result + "\r\n");
    }
}

// Folders of 120 Cyrillic letters: more than 260 UTF-16 units in all, under 255 bytes each.
const std::string CYRILLIC_FOLDER = [] {
    std::string name;
    for (int i = 0; i < 120; ++i)
        name += "\xD0\xB4"; // д
    return name;
}();
const std::string LONG_CYRILLIC_PATH =
    CYRILLIC_FOLDER + "/" + CYRILLIC_FOLDER + "/\xD0\xBF\xD1\x80.bin";

INSTANTIATE_TEST_SUITE_P(
    Files, Names,
    testing::Values(name_case{"cyrillic", "прошивка.bin", "прошивка.bin", SAMPLE_RESULT},
                    name_case{"cjk", "固件_141126.bin", "固件_141126.bin", SAMPLE_RESULT},
                    name_case{"emoji", "😀.bin", "😀.bin", SAMPLE_RESULT},
                    name_case{"missing_cyrillic", "", "нет.bin", ""},
                    name_case{"missing_emoji", "", "😀😀.bin", ""},
                    // In the code page: written there, as always.
                    name_case{"cafe_accented", "café.bin", "café.bin", SAMPLE_RESULT,
                              "caf\xE9.bin"},
                    name_case{"missing_cafe_accented", "", "cafè.bin", "", "caf\xE8.bin"},
                    // Fullwidth a beside a.bin: a best-fit mapping would open a.bin.
                    name_case{"fullwidth_a", "ａ.bin", "ａ.bin", SAMPLE_RESULT},
                    name_case{"missing_fullwidth_a", "", "ｃａｆｅ.bin", ""}),
    [](const testing::TestParamInfo<name_case>& info) { return info.param.name; });

TEST(LongNames, NonAsciiPathPastMaxPathOpens) {
    scratch_dir dir;
    mkdir((dir / CYRILLIC_FOLDER).c_str(), 0755);
    mkdir((dir / CYRILLIC_FOLDER + "/" + CYRILLIC_FOLDER).c_str(), 0755);
    write_file(dir / LONG_CYRILLIC_PATH, sample_image());
    const tool_result r = run_tool({LONG_CYRILLIC_PATH, "y"}, dir.path());
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(read_file(dir / LOG), LONG_CYRILLIC_PATH + " - " + SAMPLE_RESULT + "\r\n");
}

// Windows' device namespace: "\\.\" in front of a drive's path names that file, in front of
// anything else a device, which is no image. Elsewhere these are names of missing files.
TEST(DeviceNamespace, NamesAFileOnADriveAndNothingElse) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    for (const std::string device :
         {"\\\\.\\NUL", "\\\\.\\CON", "\\\\.\\Z:", "\\\\.\\PhysicalDrive0", "\\\\.\\pipe\\x"}) {
        EXPECT_EQ(run_tool({device, "y"}, dir.path()).out, BANNER + open_error(device)) << device;
    }
    EXPECT_EQ(read_file(dir / LOG), "");
    if (!tool_is_windows())
        return;
    // wine's drive Z: is the root of the file system.
    std::string path = "\\\\.\\Z:" + dir.path() + "/sample.bin";
    for (char& c : path)
        if (c == '/')
            c = '\\';
    const tool_result r = run_tool({path, "y"}, dir.path());
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION) << path;
    EXPECT_EQ(read_file(dir / LOG), path + " - " + SAMPLE_RESULT + "\r\n");
}

} // namespace
