// The built tool on file systems that fail as real ones do (tests/faultfs.py on FUSE): a
// medium with a bad area, writes that report nothing written, a disk that sleeps, a slow
// share, a lock manager that answers late, a signal in the middle of a long append.
#include "expected.h"
#include "fault_fs.h"
#include "lock_holder.h"
#include "never_reaping_init.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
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

// A lock manager that answers late (NFS's, a cluster file system's): an answer within the
// 20 s a share may pause is waited for and the line written; one that comes later than that
// costs the run 20 s, and the log is left untouched. Then the run ends its helper and its
// watcher, each let go by a busy share within 5 s: it ends well before the answer comes.
struct late_case {
    const char* name;
    int delay_ms;
    bool lands;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

void PrintTo(const late_case& c, std::ostream* os) {
    *os << c.name;
}

class LateLockAnswer : public testing::TestWithParam<late_case> {};

TEST_P(LateLockAnswer, IsTakenWithinTheWaitAndNotAfter) {
    const late_case& c = GetParam();
    if (tool_is_windows())
        GTEST_SKIP() << "under wine the lock is asked for by wineserver, which the late answer "
                        "holds for every program";
    if (!c.lands)
        SKIP_LONG_WAIT_UNDER_EMULATOR();
    fault_fs fs({"--lock-delay-ms", std::to_string(c.delay_ms)});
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
    EXPECT_GT(waited, c.least);
    EXPECT_LT(waited, c.most);
    EXPECT_EQ(read_file(fs.backing(LOG)),
              c.lands ? "old\r\n" + images / "image.bin" + " - 130627_00_00_02 [6]\r\n"
                      : "old\r\n\x1A");
}

INSTANTIATE_TEST_SUITE_P(Answers, LateLockAnswer,
                         testing::Values(late_case{"after_12_s", 12000, true, 11s, 19s},
                                         late_case{"after_40_s", 40000, false, 19s, 35s}),
                         [](const testing::TestParamInfo<late_case>& info) {
                             return info.param.name;
                         });

// A share pauses in the middle of a batch: one append takes a while (a server that pauses, a
// disk that spins up), or for a while every request of any kind waits (the share has gone
// away). Every run waits through it, and every line lands.
struct pause_case {
    const char* name;
    int pause_ms;
    bool everything;
    int runs;
    int at_once;
};

void PrintTo(const pause_case& c, std::ostream* os) {
    *os << c.name;
}

class SharePause : public testing::TestWithParam<pause_case> {};

TEST_P(SharePause, EveryLineLands) {
    const pause_case& c = GetParam();
    std::vector<std::string> options = {"--pause-at-write", "4", "--pause-ms",
                                        std::to_string(c.pause_ms)};
    if (c.everything)
        options.push_back("--pause-all");
    fault_fs fs(options);
    SKIP_WITHOUT_FUSE(fs);
    std::vector<std::string> names;
    std::multiset<bytes> expected;
    for (int i = 0; i < c.runs; ++i) {
        names.push_back("image-" + std::to_string(i) + ".bin");
        write_file(fs.backing(names.back()), sample_image());
        expected.insert(names.back() + " - 130627_00_00_02 [6]\r\n");
    }
    const auto durations = run_batch(names, c.at_once, fs.path());
    EXPECT_EQ(log_lines(read_file(fs.backing(LOG))), expected);
    const auto longest = *std::max_element(durations.begin(), durations.end());
    EXPECT_GT(longest, std::chrono::milliseconds(c.pause_ms) * 9 / 10)
        << "no run waited through the pause: the test shows nothing";
}

std::vector<pause_case> pause_cases() {
    // Under wine and qemu a run costs far more: fewer of them, the longest pause but one.
    if (tool_has_runner())
        return {{"append_10_s", 10000, false, 32, 8}};
    return {
        {"append_3_s", 3000, false, 32, 8},          {"append_10_s", 10000, false, 32, 8},
        {"append_15_s", 15000, false, 32, 8},        {"append_3_s_wide", 3000, false, 128, 32},
        {"append_10_s_wide", 10000, false, 128, 32}, {"append_15_s_wide", 15000, false, 128, 32},
        {"share_away_10_s", 10000, true, 32, 8}};
}

INSTANTIATE_TEST_SUITE_P(Pauses, SharePause, testing::ValuesIn(pause_cases()),
                         [](const testing::TestParamInfo<pause_case>& info) {
                             return info.param.name;
                         });

// A share whose attributes lag behind its writes, as an NFS client's attribute cache does. A
// run on another machine holds the lock for a while and appends: its lines reach the share's
// server (here the folder under the mount), and runs on this machine see them only through
// attributes 3.5 s late. They wait on, and every line lands.
TEST(LaggingAttributes, EveryLineLands) {
    if (tool_is_windows())
        GTEST_SKIP() << "wine appends where the attributes say the file ends; an NFS client "
                        "makes them fresh when a lock is granted, which this share does not";
    fault_fs fs({"--attr-lag-ms", "3500"});
    SKIP_WITHOUT_FUSE(fs);
    write_file(fs.backing(LOG), "");
    const int RUNS = 32;
    std::vector<std::string> names;
    std::multiset<bytes> expected;
    for (int i = 0; i < RUNS; ++i) {
        names.push_back("image-" + std::to_string(i) + ".bin");
        write_file(fs.backing(names.back()), sample_image());
        expected.insert(names.back() + " - 130627_00_00_02 [6]\r\n");
    }
    const bytes remote_line = "from another machine\r\n";
    {
        lock_holder_process remote(fs / LOG, holding::sleeps, TOOLS_LOCK_START, TOOLS_LOCK_LENGTH);
        auto batch = std::async(std::launch::async, [&] { return run_batch(names, 8, fs.path()); });
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(3s);
            std::ofstream(fs.backing(LOG), std::ios::binary | std::ios::app) << remote_line;
            expected.insert(remote_line);
        }
        remote.release();
        batch.get();
    }
    EXPECT_EQ(log_lines(read_file(fs.backing(LOG))), expected);
}

// A run stopped (SIGSTOP, Ctrl-Z) while it holds the lock, in the middle of a slow append.
// Runs behind it wait through the write, then see it stopped and go on without the log within
// seconds; continued, it finishes, and its line is whole.
TEST(StoppedHolder, RunsBehindItGoOnAndItsLineIsWhole) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build cannot see who holds a lock; it waits for 20 s "
                        "without a sign of life";
    fault_fs fs({"--write-delay-ms", "5000"});
    SKIP_WITHOUT_FUSE(fs);
    scratch_dir images;
    for (int i = 0; i < 4; ++i)
        write_file(images / ("image-" + std::to_string(i) + ".bin"), sample_image());
    running_tool first({images / "image-0.bin", "y"}, fs.path());
    ASSERT_TRUE(wait_for_request(fs, "write"));
    kill(first.pid(), SIGSTOP);
    const auto write_began = std::chrono::steady_clock::now();
    std::vector<std::future<std::chrono::steady_clock::time_point>> behind;
    for (int i = 1; i < 4; ++i)
        behind.push_back(std::async(std::launch::async, [&, i] {
            const tool_result r =
                run_tool({images / ("image-" + std::to_string(i) + ".bin"), "y"}, fs.path());
            EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
            return std::chrono::steady_clock::now();
        }));
    // It stops once its write is done.
    const auto deadline = write_began + 30s;
    while (process_state(first.pid()) != 'T' && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(process_state(first.pid()), 'T');
    const auto stopped = std::chrono::steady_clock::now();
    for (auto& run : behind) {
        const auto ended = run.get();
        EXPECT_GT(ended, stopped) << "a run gave up before the write was done";
        EXPECT_LT(ended - stopped, 4s) << "a run waited on behind a stopped holder";
    }
    EXPECT_EQ(read_file(fs.backing(LOG)), images / "image-0.bin" + " - 130627_00_00_02 [6]\r\n");
    kill(first.pid(), SIGCONT);
    EXPECT_EQ(first.finish().status, 1);
    EXPECT_EQ(read_file(fs.backing(LOG)), images / "image-0.bin" + " - 130627_00_00_02 [6]\r\n");
}

// A holder of the lock on a share, seen only through the log: one that shows no sign of life
// costs a run 20 s after the last one; one that keeps changing the log keeps it waiting, also
// where the file system's times never move (the size counts) and where a holder rewrites in
// place and puts the write time back (the time of the last change counts). The longest each
// may take is generous, for wine on a busy machine, but far below the 10 minutes any wait
// ends at.
struct life_case {
    const char* name;
    holding what;
    std::vector<std::string> faults; // empty: a local disk
    bool lands;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

void PrintTo(const life_case& c, std::ostream* os) {
    *os << c.name;
}

class HolderSignsOfLife : public testing::TestWithParam<life_case> {};

TEST_P(HolderSignsOfLife, DecideHowLongARunWaits) {
    const life_case& c = GetParam();
    SKIP_LONG_WAIT_UNDER_EMULATOR();
    const log_folder folder(!c.faults.empty(), c.faults);
    SKIP_WITHOUT_LOG_FOLDER(folder);
    const std::string& cwd = folder.path();
    const std::string log = folder.backing(LOG);
    write_file(log, "old\r\n");
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    lock_holder_process holder(cwd + "/" + LOG, c.what, TOOLS_LOCK_START, TOOLS_LOCK_LENGTH);
    const auto start = std::chrono::steady_clock::now();
    const tool_result r = run_tool({images / "image.bin", "y"}, cwd);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_GT(waited, c.least);
    EXPECT_LT(waited, c.most);
    const bytes content = read_file(log);
    const bytes line = images / "image.bin" + " - 130627_00_00_02 [6]\r\n";
    const bool landed = content.size() >= line.size() &&
                        content.compare(content.size() - line.size(), line.size(), line) == 0;
    EXPECT_EQ(landed, c.lands) << content;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, HolderSignsOfLife,
    testing::Values(
        life_case{"never_lets_go", holding::sleeps, {}, false, 19500ms, 40s},
        life_case{"appends_once_then_stalls", holding::appends_once, {}, false, 24s, 45s},
        life_case{"keeps_appending_where_times_never_move",
                  holding::keeps_appending,
                  {"--frozen-times"},
                  true,
                  25s,
                  40s},
        life_case{"keeps_rewriting_in_place", holding::keeps_rewriting, {}, true, 25s, 40s}),
    [](const testing::TestParamInfo<life_case>& info) { return info.param.name; });

// A run killed with SIGKILL while it waits, on a local disk and on a share (where a helper
// asks for the lock): soon after, nothing of it has the log open. (Under wine, wine's server
// lets go of a killed program's files a moment later, seconds on a busy machine.)
class KilledWhileWaiting : public testing::TestWithParam<bool> {};

TEST_P(KilledWhileWaiting, LeavesNothingWithTheLogOpen) {
    const bool on_a_share = GetParam();
    const log_folder folder(on_a_share);
    SKIP_WITHOUT_LOG_FOLDER(folder);
    const std::string& cwd = folder.path();
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    const std::string log = cwd + "/" + LOG;
    lock_holder_process holder(log, holding::sleeps);
    running_tool tool({images / "image.bin", "y"}, cwd);
    // Waiting: it has the log open.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (processes_with_open(log) < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(processes_with_open(log), 2) << "the run never opened the log";
    std::this_thread::sleep_for(300ms);
    kill(tool.pid(), SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(tool.finish().status, 128 + SIGKILL);
    while (processes_with_open(log) > 1 && std::chrono::steady_clock::now() - killed < 20s)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(processes_with_open(log), 1) << "only the holder may have it open";
}

INSTANTIATE_TEST_SUITE_P(Logs, KilledWhileWaiting, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "on_a_share" : "on_a_local_disk";
                         });

// The helper that asks for the lock on a share is killed before it has an answer: the run
// never writes without the lock, and takes it itself once it is free.
TEST(HelperKilled, RunNeverWritesWithoutTheLock) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build has no helper process";
    fault_fs fs({});
    SKIP_WITHOUT_FUSE(fs);
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    write_file(fs.backing(LOG), "old\r\n");
    lock_holder_process holder(fs / LOG, holding::sleeps);
    running_tool tool({images / "image.bin", "y"}, fs.path());
    const pid_t helper = wait_for_child_named(tool.pid(), "tolmarik-lock");
    ASSERT_GT(helper, 0) << "no helper asks for the lock";
    kill(helper, SIGKILL);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(read_file(fs.backing(LOG)), "old\r\n") << "written without the lock";
    holder.release();
    EXPECT_EQ(tool.finish().status, 1);
    EXPECT_EQ(read_file(fs.backing(LOG)),
              "old\r\n" + images / "image.bin" + " - 130627_00_00_02 [6]\r\n");
}

// Ctrl-C reaches a run and the helper it started (one process group) in the middle of a slow
// append: the line is finished first, and until it is, the lock stays held, so that no run of
// another machine can take its turn in the middle of the line.
TEST(InterruptedGroup, LockIsHeldUntilTheLineIsWhole) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no signals";
    fault_fs fs({"--write-delay-ms", "100"});
    SKIP_WITHOUT_FUSE(fs);
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    // About 100 KB of "./": some 25 writes of a page each, 2.5 s in all.
    std::string path = images.path() + "/";
    for (int i = 0; i < 50000; ++i)
        path += "./";
    path += "image.bin";
    run_options job;
    job.own_process_group = true;
    running_tool run({path, "y"}, fs.path(), job);
    ASSERT_TRUE(wait_for_request(fs, "write"));
    kill(-run.pid(), SIGINT);
    std::this_thread::sleep_for(500ms);
    // Asked from here as another machine's run would ask.
    const int probe = open((fs / LOG).c_str(), O_RDWR | O_CLOEXEC);
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = TOOLS_LOCK_START;
    request.l_len = TOOLS_LOCK_LENGTH;
    ASSERT_EQ(fcntl(probe, F_GETLK, &request), 0);
    close(probe);
    EXPECT_NE(request.l_type, F_UNLCK) << "the lock was let go in the middle of the line";
    EXPECT_EQ(run.finish().status, 128 + SIGINT);
    EXPECT_EQ(read_file(fs.backing(LOG)), path + " - 130627_00_00_02 [6]\r\n");
}

// A container whose first process never reaps orphans (a script as PID 1), inside a limit of
// 64 processes: 300 runs, on a local disk (no helper) and on a share (a helper each), leave
// no zombie behind, and every one of them starts and writes its line.
class NeverReapingInit : public testing::TestWithParam<bool> {};

TEST_P(NeverReapingInit, NoRunLeavesAProcessBehind) {
    const bool on_a_share = GetParam();
    if (tool_is_windows())
        GTEST_SKIP() << "wine starts processes of its own";
    SKIP_UNLESS_ROOT_COULD(geteuid() == 0, "a process namespace and a limit on processes");
    const log_folder folder(on_a_share);
    SKIP_WITHOUT_LOG_FOLDER(folder);
    const std::string& cwd = folder.path();
    const std::string log = folder.backing(LOG);
    const int RUNS = 300;
    scratch_dir images;
    write_file(images / "image.bin", sample_image());
    const process_limit limit(64);
    ASSERT_TRUE(limit.made()) << limit.why_not();
    never_reaping_init init(cwd, {images / "image.bin", "y"}, RUNS, limit);
    init_report done = {};
    const bool reported = init.finished(&done);
    const int zombies = reported ? zombie_children_of(done.init) : -1;
    init.end();
    ASSERT_TRUE(reported) << "the first process did not finish its runs";
    EXPECT_EQ(done.not_started, 0) << "runs that could not start";
    EXPECT_EQ(zombies, 0);
    const bytes content = read_file(log);
    EXPECT_EQ(static_cast<int>(std::count(content.begin(), content.end(), '\n')), RUNS);
}

INSTANTIATE_TEST_SUITE_P(Logs, NeverReapingInit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "on_a_share" : "on_a_local_disk";
                         });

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
