// The built tool run as a user runs it: exact standard output bytes and exit status.
#include "expected.h"
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A long folder name, so that paths pass 255 characters.
const std::string LONG_NAME(200, 'd');

// The files every case can name, in the folder the tool runs in.
void lay_out_images(const scratch_dir& dir) {
    // Every case runs in a fresh folder laid out by this function. It holds a valid image, 1000
    // zero bytes that carry no version, an empty file, and a copy of the image whose name holds
    // printf conversions, so the name must only ever be used as a path.
    write_file(dir / "sample.bin", sample_image());
    write_file(dir / "blank.bin", bytes(1000, '\0'));
    write_file(dir / "empty.bin", "");
    write_file(dir / "%s%n.bin", sample_image());
    // A directory, a FIFO with no writer, a dangling link and a link to the sample are each named
    // by a console case below, and none of them may make the tool block.
    mkdir((dir / "folder.bin").c_str(), 0755);
    mkfifo((dir / "fifo.bin").c_str(), 0666);
    // Failing to make a link throws, so the case ends there instead of running against a file that
    // is simply missing.
    if (symlink("nowhere.bin", (dir / "dangling.bin").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    if (symlink("sample.bin", (dir / "link.bin").c_str()) != 0)
        throw std::runtime_error("symlink failed");
    // The outer folder must exist before the inner one. The sample's relative path is then 200 + 1
    // + 200 + 11 = 412 characters, past 255.
    mkdir((dir / LONG_NAME).c_str(), 0755);
    mkdir((dir / LONG_NAME + "/" + LONG_NAME).c_str(), 0755);
    write_file(dir / LONG_NAME + "/" + LONG_NAME + "/sample.bin", sample_image());
}

// One run of the tool: its arguments, the exact stdout bytes and the exit status. The name also
// names the generated test.
struct console_case {
    const char* name;
    std::vector<std::string> args;
    bytes expected_out;
    int expected_status;
};

// Lets gtest show a failing case by its name instead of dumping its byte fields.
void PrintTo(const console_case& c, std::ostream* os) {
    *os << c.name;
}

class Console : public testing::TestWithParam<console_case> {};

// Each case gets its own folder, so files a run writes there cannot reach the next case. Stderr is
// required to be empty only where tool_is_windows() is false.
TEST_P(Console, WritesExactBytesAndStatus) {
    const console_case& c = GetParam();
    scratch_dir dir;
    lay_out_images(dir);
    const tool_result r = run_tool(c.args, dir.path());
    EXPECT_EQ(r.out, c.expected_out);
    EXPECT_EQ(r.status, c.expected_status);
    if (!tool_is_windows()) {
        EXPECT_EQ(r.err, "");
    }
}

// Both paths are 412 characters and relative to the run folder. LONG_MISSING names no file, so its
// open error must carry the whole long path.
const std::string LONG_PATH = LONG_NAME + "/" + LONG_NAME + "/sample.bin";
const std::string LONG_MISSING = LONG_NAME + "/" + LONG_NAME + "/missing.bin";

// In these cases a 'y' second argument gives status 1 and no PROMPT. Without it PROMPT follows and
// the status is 0, whether or not the file was found.
INSTANTIATE_TEST_SUITE_P(
    Runs, Console,
    testing::Values(
        console_case{"no_arguments", {}, BANNER + USAGE + PROMPT, 0},
        console_case{"found", {"sample.bin", "y"}, BANNER + SAMPLE_VERSION, 1},
        console_case{"found_then_key_wait", {"sample.bin"}, BANNER + SAMPLE_VERSION + PROMPT, 0},
        console_case{"not_found", {"blank.bin", "y"}, BANNER + NOT_FOUND, 1},
        console_case{"missing_file", {"missing.bin", "y"}, BANNER + open_error("missing.bin"), 1},
        console_case{"missing_file_then_key_wait",
                     {"missing.bin"},
                     BANNER + open_error("missing.bin") + PROMPT,
                     0},
        console_case{"empty_file", {"empty.bin", "y"}, BANNER + read_error("empty.bin"), 1},
        console_case{"directory", {"folder.bin", "y"}, BANNER + open_error("folder.bin"), 1},
        // Only a regular file is an image: nothing else is opened, so nothing can block.
        console_case{"fifo_without_writer", {"fifo.bin", "y"}, BANNER + open_error("fifo.bin"), 1},
        console_case{"dev_null", {"/dev/null", "y"}, BANNER + open_error("/dev/null"), 1},
        console_case{"dev_zero", {"/dev/zero", "y"}, BANNER + open_error("/dev/zero"), 1},
        // Windows' devices; elsewhere simply missing files, with the same answer.
        console_case{"windows_nul", {"NUL", "y"}, BANNER + open_error("NUL"), 1},
        console_case{"windows_con", {"CON", "y"}, BANNER + open_error("CON"), 1},
        console_case{
            "dangling_link", {"dangling.bin", "y"}, BANNER + open_error("dangling.bin"), 1},
        console_case{"link_to_an_image", {"link.bin", "y"}, BANNER + SAMPLE_VERSION, 1},
        console_case{"path_is_not_a_format", {"%s%n.bin", "y"}, BANNER + SAMPLE_VERSION, 1},
        console_case{"missing_path_is_not_a_format",
                     {"%s%n%d.bin", "y"},
                     BANNER + open_error("%s%n%d.bin"),
                     1},
        console_case{"path_over_255_characters", {LONG_PATH, "y"}, BANNER + SAMPLE_VERSION, 1},
        console_case{"missing_path_over_255_characters",
                     {LONG_MISSING, "y"},
                     BANNER + open_error(LONG_MISSING),
                     1}),
    [](const testing::TestParamInfo<console_case>& info) { return info.param.name; });

// Only a 'y' or 'Y' somewhere in the second argument skips the wait; the third is ignored.
struct flag_case {
    // rest holds the arguments after the image path. no_wait says whether the run must end at
    // once, with status 1 and no PROMPT.
    const char* name;
    std::vector<std::string> rest;
    bool no_wait;
};

void PrintTo(const flag_case& c, std::ostream* os) {
    *os << c.name;
}

class NoWaitFlag : public testing::TestWithParam<flag_case> {};

// The image is always sample.bin and is always found, so only the arguments after it decide
// between PROMPT with status 0 and no prompt with status 1.
TEST_P(NoWaitFlag, DecidesPromptAndStatus) {
    const flag_case& c = GetParam();
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    std::vector<std::string> args = {"sample.bin"};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    const tool_result r = run_tool(args, dir.path());
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION + (c.no_wait ? "" : PROMPT));
    EXPECT_EQ(r.status, c.no_wait ? 1 : 0);
}

// 'any' holds a y, so it skips the wait, while 'n', '0' and '' do not. In {'n', 'y'} the y is only
// in the third argument, which is ignored. The fullwidth and diaeresis letters are other bytes in
// UTF-8, so in 'ｙy' only the trailing ASCII y counts.
INSTANTIATE_TEST_SUITE_P(
    Arguments, NoWaitFlag,
    testing::Values(
        flag_case{"y", {"y"}, true}, flag_case{"Y", {"Y"}, true}, flag_case{"yes", {"yes"}, true},
        flag_case{"any", {"any"}, true}, flag_case{"n", {"n"}, false},
        flag_case{"zero", {"0"}, false}, flag_case{"empty", {""}, false},
        flag_case{"third_is_ignored", {"n", "y"}, false},
        // Look-alikes are not the letter.
        flag_case{"fullwidth_y", {"ｙ"}, false}, flag_case{"fullwidth_Y_es", {"Ｙes"}, false},
        flag_case{"y_diaeresis", {"ÿ"}, false}, flag_case{"fullwidth_y_then_y", {"ｙy"}, true},
        flag_case{"third_after_y", {"y", "n"}, true}),
    [](const testing::TestParamInfo<flag_case>& info) { return info.param.name; });

TEST(SpecialFiles, FifoWithAWriterIsRefused) {
    scratch_dir dir;
    mkfifo((dir / "fifo.bin").c_str(), 0666);
    // Held open for writing, with data waiting, for the whole run.
    const int writer = open((dir / "fifo.bin").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Six bytes are left waiting in the pipe, so a read would find data instead of blocking; the
    // FIFO must still be refused because it is not a regular file. The writer stays open until the
    // run has ended.
    ASSERT_EQ(write(writer, "\x90\x07\xF0\x74\x12\xF0", 6), 6);
    const tool_result r = run_tool({"fifo.bin", "y"}, dir.path());
    close(writer);
    EXPECT_EQ(r.out, BANNER + open_error("fifo.bin"));
    EXPECT_EQ(r.status, 1);
}

// One manifest line; the sha256 column is read past and not kept.
struct manifest_row {
    std::string file;
    std::size_t size;
    std::string version_line;
};

// The fixtures' MANIFEST.tsv: file, size, sha256, the version line the tool must print.
std::vector<manifest_row> read_manifest(const std::string& fixtures) {
    // A line with fewer than four tab-separated fields is dropped. The version line is the rest of
    // the line, so it may hold tabs. stoul throws on a size that is not a number, which ends the
    // test.
    std::istringstream table(read_file(fixtures + "/MANIFEST.tsv"));
    std::vector<manifest_row> rows;
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        manifest_row row;
        std::string size, sha256;
        if (std::getline(fields, row.file, '\t') && std::getline(fields, size, '\t') &&
            std::getline(fields, sha256, '\t') && std::getline(fields, row.version_line)) {
            row.size = std::stoul(size);
            rows.push_back(row);
        }
    }
    return rows;
}

// Every real image: reported right, and left exactly as it was.
TEST(RealFirmware, EachReportsItsVersionAndStaysUnchanged) {
    // Each image is copied into a fresh folder, so the run's log file cannot land among the
    // fixtures or mix with another image's. The original is read again at the end to show it too
    // is untouched.
    const std::string fixtures = shared_fixtures_dir();
    if (fixtures.empty())
        GTEST_SKIP() << "no real images: they are not part of the repository; put them in "
                        "../shared/fixtures beside the checkout to check them";
    const std::vector<manifest_row> rows = read_manifest(fixtures);
    ASSERT_FALSE(rows.empty()) << "MANIFEST.tsv lists no image";
    for (const manifest_row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::string original = fixtures + "/" + row.file;
        const bytes content = read_file(original);
        ASSERT_EQ(content.size(), row.size);
        scratch_dir dir;
        write_file(dir / "image.bin", content);
        // The stat taken before the run lets a rewrite with identical bytes still show, through
        // the modification time.
        struct stat before;
        ASSERT_EQ(stat((dir / "image.bin").c_str(), &before), 0);

        const tool_result r = run_tool({"image.bin", "y"}, dir.path());
        EXPECT_EQ(r.out, BANNER + row.version_line + "\r\n") << r.err;
        EXPECT_EQ(r.status, 1);
        // The log line is the image name, " - ", then the text after the version line's first ":
        // ". For example, "Version: 1.2" is logged as "image.bin - 1.2\r\n".
        EXPECT_EQ(read_file(dir / "tolmarik.txt"),
                  "image.bin - " + row.version_line.substr(row.version_line.find(": ") + 2) +
                      "\r\n");

        struct stat after;
        ASSERT_EQ(stat((dir / "image.bin").c_str(), &after), 0);
        EXPECT_EQ(read_file(dir / "image.bin"), content);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(read_file(original), content);
    }
}

// Typed in a console with the output redirected ("tolmarik fw.bin y > out.txt"): the file
// gets the exact bytes, whatever the console on the input side; on Windows the output is no
// console, and is written as a file is.
TEST(RedirectedFromAConsole, FileGetsTheExactBytes) {
    // Stdout goes to out.txt instead of being captured, so the bytes are checked in that file.
    // With 'y' given, no PROMPT may appear there.
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    run_options options;
    options.stdin_terminal = true;
    options.stdout_file = dir / "out.txt";
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "out.txt"), BANNER + SAMPLE_VERSION);
}

} // namespace
