// The results log, byte for byte, after runs of the built tool.
#include "expected.h"
#include "fault_fs.h"
#include "support.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Read from the directory each case passes to run_tool as the one the tool runs in.
const char LOG[] = "tolmarik.txt";
// A line is the image path as the run was given it, " - ", the version or "Not found", then CRLF.
const bytes SAMPLE_LINE = "sample.bin - 130627_00_00_02 [6]\r\n";
const bytes BLANK_LINE = "blank.bin - Not found\r\n";

using run_list = std::vector<std::vector<std::string>>;

// An empty initial means no log exists before the runs, and an empty expected means none may exist
// after them; each inner list in runs is one run's arguments, and the runs go in order.
struct log_case {
    const char* name;
    std::optional<bytes> initial; // the log before the runs, if there is one
    run_list runs;
    std::optional<bytes> expected; // the log after them, if there is one
};

void PrintTo(const log_case& c, std::ostream* os) {
    *os << c.name;
}

class ResultsLog : public testing::TestWithParam<log_case> {};

// sample.bin yields a version, blank.bin's 1000 zero bytes yield Not found, and empty.bin has no
// bytes; all three exist in every case.
TEST_P(ResultsLog, HoldsExactlyTheseBytes) {
    const log_case& c = GetParam();
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    write_file(dir / "blank.bin", bytes(1000, '\0'));
    write_file(dir / "empty.bin", "");
    if (c.initial)
        write_file(dir / LOG, *c.initial);
    for (const auto& args : c.runs)
        run_tool(args, dir.path());
    if (c.expected) {
        ASSERT_TRUE(file_exists(dir / LOG));
        EXPECT_EQ(read_file(dir / LOG), *c.expected);
    } else {
        EXPECT_FALSE(file_exists(dir / LOG));
    }
}

// {{}} is one run with no arguments, while "" expects a log that exists and is empty. A run
// removes a single 0x1A only from the very end of the log, even when it adds nothing: "old" then
// 0x1A, with a missing image, leaves "old". Each case's name becomes its test name, so names must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Runs, ResultsLog,
    testing::Values(
        log_case{"no_argument_creates_no_log", {}, {{}}, {}},
        log_case{"missing_image_creates_an_empty_log", {}, {{"missing.bin", "y"}}, ""},
        log_case{"missing_image_adds_nothing", "old\r\n", {{"missing.bin", "y"}}, "old\r\n"},
        log_case{"empty_image_adds_nothing", {}, {{"empty.bin", "y"}}, ""},
        log_case{"found", {}, {{"sample.bin", "y"}}, SAMPLE_LINE},
        log_case{"not_found", {}, {{"blank.bin", "y"}}, BLANK_LINE},
        log_case{"written_before_the_key_wait", {}, {{"sample.bin"}}, SAMPLE_LINE},
        log_case{"two_runs_two_lines",
                 {},
                 {{"sample.bin", "y"}, {"sample.bin", "y"}},
                 SAMPLE_LINE + SAMPLE_LINE},
        log_case{"appended_after_what_was_there",
                 "x.bin - Not found\r\n",
                 {{"blank.bin", "y"}, {"sample.bin", "n"}},
                 "x.bin - Not found\r\n" + BLANK_LINE + SAMPLE_LINE},
        log_case{"trailing_eof_mark_removed",
                 "old\r\n\x1A",
                 {{"sample.bin", "y"}},
                 "old\r\n" + SAMPLE_LINE},
        log_case{"only_one_eof_mark_removed",
                 "old\r\n\x1A\x1A",
                 {{"sample.bin", "y"}},
                 "old\r\n\x1A" + SAMPLE_LINE},
        log_case{"inner_eof_mark_kept",
                 "o\x1Ald\r\n",
                 {{"sample.bin", "y"}},
                 "o\x1Ald\r\n" + SAMPLE_LINE},
        log_case{"eof_mark_removed_on_a_failed_load", "old\x1A", {{"missing.bin", "y"}}, "old"},
        log_case{"log_of_only_the_mark", "\x1A", {{"sample.bin", "y"}}, SAMPLE_LINE},
        log_case{"only_the_mark_on_a_failed_load", "\x1A", {{"missing.bin", "y"}}, ""}),
    [](const testing::TestParamInfo<log_case>& info) { return info.param.name; });

TEST(ResultsLogPaths, LongPathIsLoggedWhole) {
    scratch_dir dir;
    const std::string name(200, 'd');
    mkdir((dir / name).c_str(), 0755);
    // Two nested 200-character directories give a 412-character relative path, which must appear
    // unshortened in the line.
    mkdir((dir / name + "/" + name).c_str(), 0755);
    const std::string path = name + "/" + name + "/sample.bin";
    write_file(dir / path, sample_image());
    run_tool({path, "y"}, dir.path());
    EXPECT_EQ(read_file(dir / LOG), path + " - 130627_00_00_02 [6]\r\n");
}

// A log that cannot be created changes nothing on the console.
TEST(ResultsLogUnwritable, ConsoleAndStatusAsWithALog) {
    // Root may write anywhere: it runs the tool as another user.
    if (getuid() == 0 && !can_run_unprivileged())
        GTEST_SKIP() << "root may create the log anywhere, and wine runs as no other user";
    scratch_dir images;
    scratch_dir readonly_cwd;
    write_file(images / "sample.bin", sample_image());
    chmod((images / "sample.bin").c_str(), 0666);
    // A read-only working directory keeps the log from being created; the world-writable image
    // lets the unprivileged user a root run switches to open it.
    chmod(readonly_cwd.path().c_str(), 0555);
    run_options options;
    options.unprivileged = getuid() == 0;

    // Both modes must print exactly what a run with a log prints: with "y" no prompt and status 1,
    // without it the prompt and status 0, and nothing on stderr.
    for (const bool no_wait : {true, false}) {
        std::vector<std::string> args = {images / "sample.bin"};
        if (no_wait)
            args.push_back("y");
        const tool_result r = run_tool(args, readonly_cwd.path(), options);
        EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION + (no_wait ? "" : PROMPT));
        EXPECT_EQ(r.status, no_wait ? 1 : 0);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(file_exists(readonly_cwd / LOG));
}

// With no process to be had for a helper to ask for the lock on a share (a user at the limit
// of "ulimit -u"), the run asks for it itself, and its line lands.
TEST(ResultsLogNoProcesses, LineLandsAllTheSame) {
    if (tool_has_runner())
        GTEST_SKIP() << "an emulator starts threads of its own, which the limit forbids";
    SKIP_UNLESS_ROOT_COULD(can_run_unprivileged(), "a user whom the limit binds");
    fault_fs fs({"--allow-other"});
    SKIP_WITHOUT_FUSE(fs);
    // The mount allows other users, and the backing directory and files are open to everyone, so
    // the unprivileged run can read the image and append to the log.
    chmod(fs.backing("").c_str(), 0777);
    write_file(fs.backing("sample.bin"), sample_image());
    chmod(fs.backing("sample.bin").c_str(), 0666);
    write_file(fs.backing(LOG), "old\r\n");
    chmod(fs.backing(LOG).c_str(), 0666);
    run_options options;
    options.unprivileged = true;
    // With no new processes allowed, no helper can start; the line must still land after the old
    // content.
    options.no_new_processes = true;
    const tool_result r = run_tool({"sample.bin", "y"}, fs.path(), options);
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(read_file(fs.backing(LOG)), "old\r\n" + SAMPLE_LINE);
}

// Runs started together on one log: every line arrives whole, none is lost. On a log that
// ends in an end-of-file mark, the first run cuts the mark and no later run cuts a line.
class ResultsLogParallel : public testing::TestWithParam<bytes> {};

TEST_P(ResultsLogParallel, EveryLineArrivesWhole) {
    const int RUNS = 32;
    scratch_dir dir;
    const bytes old_log = GetParam();
    if (!old_log.empty())
        write_file(dir / LOG, old_log);
    // The 200-character folder and the 200 x's make each path over 400 characters long. The index
    // keeps every path, and so every expected line, distinct. Even runs get the sample image and
    // odd runs a blank one.
    const std::string folder(200, 'f');
    mkdir((dir / folder).c_str(), 0755);
    std::set<bytes> expected;
    std::vector<std::string> paths;
    for (int i = 0; i < RUNS; ++i) {
        const std::string path =
            folder + "/image-" + std::to_string(i) + "-" + std::string(200, 'x') + ".bin";
        write_file(dir / path, i % 2 == 0 ? sample_image() : bytes(1000, '\0'));
        paths.push_back(path);
        expected.insert(path + (i % 2 == 0 ? " - 130627_00_00_02 [6]\r\n" : " - Not found\r\n"));
    }
    std::vector<tool_result> results(RUNS);
    std::vector<std::thread> runs;
    for (int i = 0; i < RUNS; ++i)
        runs.emplace_back([&, i] { results[i] = run_tool({paths[i], "y"}, dir.path()); });
    for (auto& run : runs)
        run.join();
    for (int i = 0; i < RUNS; ++i)
        EXPECT_EQ(results[i].out, BANNER + (i % 2 == 0 ? SAMPLE_VERSION : NOT_FOUND))
            << "run " << i << ": " << results[i].err;

    bytes log = read_file(dir / LOG);
    // Only the old log up to its first 0x1A must survive: "old\r\n" for the marked log. With no
    // mark, find gives npos and substr keeps the whole, empty, log.
    const bytes kept = old_log.substr(0, old_log.find('\x1A'));
    ASSERT_EQ(log.substr(0, kept.size()), kept);
    log.erase(0, kept.size());
    std::multiset<bytes> lines;
    // Splits the rest at each CRLF; bytes left over without one fail the test as a torn line.
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, bytes::npos) << "the log ends inside a line";
        lines.insert(log.substr(start, end + 2 - start));
        start = end + 2;
    }
    // Exactly 32 lines whose distinct values equal the 32 expected ones means each run's line
    // appears once, neither lost nor duplicated.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(RUNS));
    EXPECT_EQ(std::set<bytes>(lines.begin(), lines.end()), expected);
}

INSTANTIATE_TEST_SUITE_P(Logs, ResultsLogParallel, testing::Values(bytes(), bytes("old\r\n\x1A")),
                         [](const testing::TestParamInfo<bytes>& info) {
                             return info.param.empty() ? "new_log" : "ending_in_a_mark";
                         });

// A real image, copied first: the shared fixtures may be read-only, and an image must accept
// write access.
TEST(ResultsLogRealFirmware, LogsItsVersion) {
    const std::string fixtures = shared_fixtures_dir();
    if (fixtures.empty())
        GTEST_SKIP() << "no real dump: the real images are not part of the repository; put "
                        "them in ../shared/fixtures beside the checkout to check them";
    scratch_dir dir;
    // The copy's path is what the log line must then repeat in full.
    const std::string dump = dir / "bridge-fw-141126_A1_CC_40.bin";
    const bytes content = read_file(fixtures + "/bridge-fw-141126_A1_CC_40.bin");
    write_file(dump, content);
    struct stat before;
    ASSERT_EQ(stat(dump.c_str(), &before), 0);

    const tool_result r = run_tool({dump, "y"}, dir.path());
    EXPECT_EQ(r.out, BANNER + "Img version: 141126_A1_CC_40 [6]\r\n");
    EXPECT_EQ(read_file(dir / LOG), dump + " - 141126_A1_CC_40 [6]\r\n");

    // The copy must keep its bytes and its modification time to the nanosecond, so the run neither
    // wrote to it nor touched it.
    struct stat after;
    ASSERT_EQ(stat(dump.c_str(), &after), 0);
    EXPECT_EQ(read_file(dump), content);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

} // namespace
