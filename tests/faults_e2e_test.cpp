// The built tool on file systems that fail as real ones do (tests/faultfs.py on FUSE): a
// medium with a bad area, writes that report nothing written, a slow share, a signal in the
// middle of a long append, a lock taken while the run reads its image.
#include "expected.h"
#include "fault_fs.h"
#include "support.h"

#include <gtest/gtest.h>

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

// Parallel runs on a share where every write takes 30 ms: each waits its turn in the lock's
// queue and no line is lost.
TEST(SlowShare, ParallelRunsKeepEveryLine) {
    if (tool_is_windows())
        GTEST_SKIP() << "dozens of wine processes at once measure wine, not the tool";
    fault_fs fs({"--write-delay-ms", "30"});
    SKIP_WITHOUT_FUSE(fs);
    const int RUNS = 160;
    const int AT_ONCE = 32;
    std::set<bytes> expected;
    for (int i = 0; i < RUNS; ++i) {
        const std::string name = "image-" + std::to_string(i) + ".bin";
        write_file(fs.backing(name), sample_image());
        expected.insert(name + " - 130627_00_00_02 [6]\r\n");
    }
    std::vector<std::thread> workers;
    for (int worker = 0; worker < AT_ONCE; ++worker)
        workers.emplace_back([&, worker] {
            for (int i = worker; i < RUNS; i += AT_ONCE)
                run_tool({"image-" + std::to_string(i) + ".bin", "y"}, fs.path());
        });
    for (auto& worker : workers)
        worker.join();

    const bytes log = read_file(fs.backing(LOG));
    std::multiset<bytes> lines;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, bytes::npos) << "the log ends inside a line";
        lines.insert(log.substr(start, end + 2 - start));
        start = end + 2;
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(RUNS));
    EXPECT_EQ(std::set<bytes>(lines.begin(), lines.end()), expected);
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

// The lock is taken by another process after the run opened the log, while it reads a slow
// image: the run gives up 3 seconds after it opened the log, not 3 seconds after it began to
// wait again.
TEST(LockWait, IsOneDeadlineForTheWholeRun) {
    fault_fs fs({"--read-delay-ms", "1500"});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing("image.bin"), sample_image());
    scratch_dir dir;
    write_file(dir / LOG, "old\r\n");
    const auto start = std::chrono::steady_clock::now();
    running_tool tool({fs / "image.bin", "y"}, dir.path());
    // The log is open before the image is read.
    ASSERT_TRUE(wait_for_request(fs, "read"));
    const auto log_opened = std::chrono::steady_clock::now();
    const int holder = open((dir / LOG).c_str(), O_RDWR | O_CLOEXEC);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(holder, F_SETLK, &whole), 0);
    const tool_result r = tool.finish();
    const auto end = std::chrono::steady_clock::now();
    close(holder);
    EXPECT_EQ(r.out, BANNER + "Img version: 130627_00_00_02 [6]\r\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), "old\r\n");
    EXPECT_LT(end - log_opened, 3500ms) << "the wait began anew at the append";
    EXPECT_GT(end - start, 2500ms) << "the run did not wait for the lock at all";
}

} // namespace
