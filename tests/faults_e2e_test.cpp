// The built tool on file systems that fail as real ones do (tests/faultfs.py on FUSE): a
// medium with a bad area, writes that report nothing written, a disk that sleeps, a slow
// share, a lock manager that answers late, a signal in the middle of a long append.
#include "expected.h"
#include "fault_fs.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char LOG[] = "tolmarik.txt";
const bytes SAMPLE_LINE = "image.bin - 130627_00_00_02 [6]\r\n";

// The sample, grown to size bytes with erased flash.
bytes sample_of_size(std::size_t size) {
    bytes image = sample_image();
    image.resize(size, '\xFF');
    return image;
}

// Waits until faultfs.py has seen a request that starts with what ("read", "write").
bool wait_for_request(const fault_fs& fs, const std::string& what,
                      std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& line : fs.progress())
            if (line.compare(0, what.size(), what) == 0)
                return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

// An image whose medium fails from some byte on: any failed read is a read error, never a
// version read from part of the image; a file that simply ends, or comes in short reads, is
// read as ever.
struct medium_case {
    const char* name;
    std::size_t image_size;
    std::vector<std::string> faults; // faultfs.py's options
    bool found;                      // false: the read error
};

void PrintTo(const medium_case& c, std::ostream* os) {
    *os << c.name;
}

class FailingMedium : public testing::TestWithParam<medium_case> {};

TEST_P(FailingMedium, GivesAVersionOnlyForAWholeRead) {
    const medium_case& c = GetParam();
    fault_fs fs(c.faults);
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing("image.bin"), sample_of_size(c.image_size));
    scratch_dir dir;
    const tool_result r = run_tool({fs / "image.bin", "y"}, dir.path());
    const std::string path = fs / "image.bin";
    EXPECT_EQ(r.out, BANNER + (c.found ? SAMPLE_VERSION : read_error(path)));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), c.found ? path + " - 130627_00_00_02 [6]\r\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Media, FailingMedium,
    testing::Values(
        // The version code lies before the bad area: a truncated read must not report it.
        medium_case{"bad_after_the_version_code", 8192, {"--read-error-from", "4096"}, false},
        medium_case{"bad_from_the_start", 8192, {"--read-error-from", "0"}, false},
        medium_case{
            "bad_within_the_window_of_a_large_image", 98304, {"--read-error-from", "61440"}, false},
        // Never read, so never noticed.
        medium_case{"bad_past_the_window", 98304, {"--read-error-from", "73728"}, true},
        medium_case{"short_file_without_faults", 4097, {}, true},
        // The version code, at 0x120, starts in the third read and goes on in the fourth.
        medium_case{"short_reads", 98304, {"--direct-io", "--short-reads", "100"}, true}),
    [](const testing::TestParamInfo<medium_case>& info) { return info.param.name; });

// A file system whose writes report 0 bytes written: the run neither spins nor keeps the lock,
// and the log stays as it was.
TEST(WritesOfNothing, EndTheRunAndLeaveTheLogAsItWas) {
    fault_fs fs({"--direct-io", "--zero-writes"});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing("image.bin"), sample_image());
    write_file(fs.backing(LOG), "old\r\n");
    for (int run = 0; run < 2; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const tool_result r = run_tool({"image.bin", "y"}, fs.path());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "run " << run;
        EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION) << "run " << run;
        EXPECT_EQ(r.status, 1) << "run " << run;
    }
    EXPECT_EQ(read_file(fs.backing(LOG)), "old\r\n");
}

// The log's lines, each whole, or a failure when the log ends inside one.
std::multiset<bytes> log_lines(const bytes& log) {
    std::multiset<bytes> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find("\r\n", start);
        if (end == bytes::npos) {
            ADD_FAILURE() << "the log ends inside a line";
            break;
        }
        lines.insert(log.substr(start, end + 2 - start));
        start = end + 2;
    }
    return lines;
}

// A batch as "xargs -P at_once" runs it: at_once workers, each running the tool on its share
// of names in folder cwd. Returns each run's duration.
std::vector<std::chrono::milliseconds> run_batch(const std::vector<std::string>& names, int at_once,
                                                 const std::string& cwd) {
    std::vector<std::chrono::milliseconds> durations(names.size());
    std::vector<std::thread> workers;
    for (int worker = 0; worker < at_once; ++worker)
        workers.emplace_back([&, worker] {
            for (std::size_t i = worker; i < names.size(); i += at_once) {
                const auto start = std::chrono::steady_clock::now();
                run_tool({names[i], "y"}, cwd);
                durations[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
        });
    for (auto& worker : workers)
        worker.join();
    return durations;
}

// Images on a USB disk that has gone to sleep: every read waits for a spin-up longer than a
// stalled log may take. The time spent reading is no time spent waiting for the log: runs that
// finish reading together take turns, on a log whose writes take a moment (a share), and every
// line lands.
TEST(SleepingDisk, EveryLineLands) {
    fault_fs disk({"--read-delay-ms", "4000"});
    SKIP_WITHOUT_FUSE(disk);
    fault_fs share({"--write-delay-ms", "20"});
    SKIP_WITHOUT_FUSE(share);
    const int RUNS = 16;
    const int AT_ONCE = 8;
    std::vector<std::string> names;
    std::multiset<bytes> expected;
    for (int i = 0; i < RUNS; ++i) {
        names.push_back(disk / ("image-" + std::to_string(i) + ".bin"));
        write_file(disk.backing("image-" + std::to_string(i) + ".bin"), sample_image());
        expected.insert(names.back() + " - 130627_00_00_02 [6]\r\n");
    }
    run_batch(names, AT_ONCE, share.path());
    EXPECT_EQ(log_lines(read_file(share.backing(LOG))), expected);
}

struct share_case {
    const char* name;
    int runs;
    int write_delay_ms;
};

void PrintTo(const share_case& c, std::ostream* os) {
    *os << c.name;
}

class SlowShare : public testing::TestWithParam<share_case> {};

// A log on a slow share with a long queue: all runs start at once and wait their turn in the
// lock's queue for longer than a stalled log may take, since the log grows all the while.
TEST_P(SlowShare, EveryRunGetsItsTurn) {
    const share_case& c = GetParam();
    fault_fs fs({"--write-delay-ms", std::to_string(c.write_delay_ms)});
    SKIP_WITHOUT_FUSE(fs);
    std::vector<std::string> names;
    std::multiset<bytes> expected;
    for (int i = 0; i < c.runs; ++i) {
        names.push_back("image-" + std::to_string(i) + ".bin");
        write_file(fs.backing(names.back()), sample_image());
        expected.insert(names.back() + " - 130627_00_00_02 [6]\r\n");
    }
    const auto durations = run_batch(names, c.runs, fs.path());
    EXPECT_EQ(log_lines(read_file(fs.backing(LOG))), expected);
    const auto longest = *std::max_element(durations.begin(), durations.end());
    EXPECT_GT(longest, 3500ms) << "no run waited longer than a stalled log may take: the test "
                                  "shows nothing";
}

// The Windows build runs fewer at once under wine, each write slower, for as long a queue.
INSTANTIATE_TEST_SUITE_P(Shares, SlowShare,
                         testing::Values(tool_is_windows() ? share_case{"queue", 24, 200}
                                                           : share_case{"queue", 48, 100}),
                         [](const testing::TestParamInfo<share_case>& info) {
                             return info.param.name;
                         });

// A lock manager that answers late (NFS's, a cluster file system's): the run never waits for
// its answer past the bound, and goes on without the lock, the log untouched.
TEST(LateLockAnswer, RunEndsWithinTheBound) {
    if (tool_is_windows())
        GTEST_SKIP() << "under wine the lock is asked for by wineserver, which the late answer "
                        "holds for every program";
    fault_fs fs({"--lock-delay-ms", "12000"});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing(LOG), "old\r\n\x1A");
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    running_tool tool({images / "image.bin", "y"}, fs.path());
    ASSERT_TRUE(wait_for_request(fs, "lock"));
    const auto asked = std::chrono::steady_clock::now();
    const tool_result r = tool.finish();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(waited, 6s) << "the run waited for the lock manager's answer";
    EXPECT_EQ(read_file(fs.backing(LOG)), "old\r\n\x1A");
}

// The sizes of the writes to one file of fs, in order.
std::vector<std::size_t> writes_to(const fault_fs& fs, const std::string& name) {
    std::vector<std::size_t> sizes;
    for (const std::string& line : fs.progress()) {
        std::istringstream fields(line);
        std::string what, path;
        std::size_t offset = 0, size = 0;
        fields >> what >> offset >> size >> path;
        if (what == "write" && path == "/" + name)
            sizes.push_back(size);
    }
    return sizes;
}

// Each message and each log line leaves in one write, however long its path and in whatever
// script: runs of a batch that share an output file or a log never interleave inside one.
TEST(LongNonAsciiPath, MessageAndLogLineLeaveInOneWriteEach) {
    fault_fs fs({"--direct-io"});
    SKIP_WITHOUT_FUSE(fs);
    run_options options;
    options.stdout_file = fs / "out.txt";

    // Missing: some 20 KB of Cyrillic in the message, past anything a buffer of a page holds.
    std::string missing;
    for (int i = 0; i < 2000; ++i)
        missing += "путь/";
    missing += "образ.bin";
    EXPECT_EQ(run_tool({missing, "y"}, fs.path(), options).status, 1);
    EXPECT_EQ(read_file(fs.backing("out.txt")), BANNER + open_error(missing));
    const bytes message = missing + ": Open File Error\r\n";
    EXPECT_EQ(writes_to(fs, "out.txt"),
              (std::vector<std::size_t>{BANNER.size(), message.size(), READ_ERROR.size()}));

    // Found, some 2.5 KB deep in folders named in Cyrillic and Chinese: the log line.
    std::string found;
    for (int depth = 0; depth < 20; ++depth) {
        found += "папка_с_образами_прошивки_固件映像_" + std::to_string(depth);
        mkdir(fs.backing(found).c_str(), 0755);
        found += "/";
    }
    found += "образ.bin";
    write_file(fs.backing(found), sample_image());
    EXPECT_EQ(run_tool({found, "y"}, fs.path(), options).status, 1);
    const bytes line = found + " - 130627_00_00_02 [6]\r\n";
    EXPECT_EQ(read_file(fs.backing(LOG)), line);
    EXPECT_EQ(writes_to(fs, LOG), std::vector<std::size_t>{line.size()});
}

// A signal that would end the run arrives while a long line is being written, page by page,
// to a slow file system: the line is finished first, then the signal takes effect.
class SignalMidAppend : public testing::TestWithParam<int> {};

TEST_P(SignalMidAppend, LineIsFinishedFirst) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no signals";
    fault_fs fs({"--write-delay-ms", "20"});
    SKIP_WITHOUT_FUSE(fs);
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    write_file(fs.backing(LOG), "old\r\n");
    // About 100 KB of "./": some 25 writes of a page each.
    std::string path = images.path() + "/";
    for (int i = 0; i < 50000; ++i)
        path += "./";
    path += "image.bin";

    running_tool tool({path, "y"}, fs.path());
    ASSERT_TRUE(wait_for_request(fs, "write"));
    kill(tool.pid(), GetParam());
    const tool_result r = tool.finish();
    EXPECT_EQ(r.status, 128 + GetParam());
    EXPECT_EQ(read_file(fs.backing(LOG)), "old\r\n" + path + " - 130627_00_00_02 [6]\r\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidAppend, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
