// The wait for the log's lock on a share, as runs in a queue, behind another machine, on a share
// that stops answering, and ended by a signal meet it: every run of a queue that moves keeps its
// line, a share's caches hide no sign of life, a share that has gone holds no run past its
// bound, and no run leaves a process behind.
#include "fault_fs.h"
#include "lock_holder.h"
#include "never_reaping_init.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const std::string LOG = "tolmarik.txt";
const bytes OLD_LOG = "old\r\n";
const std::string SAMPLE_LINE_END = " - 130627_00_00_02 [6]\r\n";

// A log with one line of an earlier run on the share, and the sample image on a local disk.
struct share_and_image {
    scratch_dir images;
    std::string image = images / "image.bin";
    explicit share_and_image(const fault_fs& fs) {
        write_file(fs.backing(LOG), OLD_LOG);
        write_file(image, sample_image());
    }
};

std::multiset<bytes> lines_of(const bytes& content) {
    std::multiset<bytes> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = content.find("\r\n", at)) != bytes::npos; at = end + 2)
        lines.insert(content.substr(at, end + 2 - at));
    return lines;
}

// A queue that keeps moving: every run of a batch starts at once on a share where each append
// takes 2.5 s, so that the last waits as long as all the others write (64 runs: 160 s), far
// longer than any bound a queue's length could be guessed by.
class LongQueue : public testing::TestWithParam<int> {};

TEST_P(LongQueue, EveryRunKeepsItsLine) {
    const int runs = GetParam();
    if (runs > 32 && tool_has_runner())
        GTEST_SKIP() << "64 runs at once of a build under wine or qemu are the 32 runs' code "
                        "with twice the processes";
    fault_fs fs({"--write-delay-ms", "2500"});
    SKIP_WITHOUT_FUSE(fs);
    std::vector<std::thread> workers;
    std::vector<std::chrono::milliseconds> took(static_cast<std::size_t>(runs));
    std::vector<tool_result> results(static_cast<std::size_t>(runs));
    std::multiset<bytes> expected;
    for (int i = 0; i < runs; ++i) {
        const std::string name = "image-" + std::to_string(i) + ".bin";
        write_file(fs.backing(name), sample_image());
        expected.insert(name + SAMPLE_LINE_END);
    }
    for (int i = 0; i < runs; ++i)
        workers.emplace_back([&, i] {
            const auto start = std::chrono::steady_clock::now();
            results[static_cast<std::size_t>(i)] =
                run_tool({"image-" + std::to_string(i) + ".bin", "y"}, fs.path());
            took[static_cast<std::size_t>(i)] =
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
        });
    for (auto& worker : workers)
        worker.join();
    for (int i = 0; i < runs; ++i) {
        const tool_result& r = results[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.status, 1) << "image-" << i << ".bin: " << r.out << r.err;
        EXPECT_LT(took[static_cast<std::size_t>(i)], 10min) << "image-" << i << ".bin";
    }
    EXPECT_EQ(lines_of(read_file(fs.backing(LOG))), expected);
    EXPECT_GT(*std::max_element(took.begin(), took.end()), 60s)
        << "no run waited past a minute: the test shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Shares, LongQueue, testing::Values(32, 64),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "_at_once";
                         });

// Another machine holds the lock and appends every 2 s for 25 s; this machine sees the share's
// attributes through a cache that keeps them 30 s (NFS's actimeo). A run's looks ask the
// server, not the cache: it waits, and its line lands after the other machine's.
TEST(AttributeCache, HidesNoSignOfLife) {
    if (tool_is_windows())
        GTEST_SKIP() << "wine appends where the attributes say the file ends";
    SKIP_LONG_WAIT_UNDER_EMULATOR();
    fault_fs fs({"--attr-cache-s", "30", "--server-locks"});
    SKIP_WITHOUT_FUSE(fs);
    const share_and_image given(fs);
    // The other machine writes on the server itself.
    lock_holder_process other(fs.backing(LOG), holding::keeps_appending, TOOLS_LOCK_START,
                              TOOLS_LOCK_LENGTH);
    // This machine has the log's attributes in its cache already.
    struct stat cached;
    ASSERT_EQ(stat((fs / LOG).c_str(), &cached), 0);
    const auto start = std::chrono::steady_clock::now();
    const tool_result r = run_tool({given.image, "y"}, fs.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 22s) << "the other machine let go early";
    const bytes log = read_file(fs.backing(LOG));
    const bytes line = given.image + SAMPLE_LINE_END;
    EXPECT_EQ(log.substr(0, OLD_LOG.size()), OLD_LOG);
    EXPECT_TRUE(log.size() >= OLD_LOG.size() + line.size() &&
                log.compare(log.size() - line.size(), line.size(), line) == 0)
        << "the run gave up behind a holder that kept changing the log; the log:\n"
        << log << "the run said:\n"
        << r.out << r.err;
}

// Runs in a process namespace whose first process never reaps what it did not start itself,
// as a container's PID 1 without an init: whatever a run leaves behind stays there.
struct contained_run {
    process_limit limit{64};
    std::unique_ptr<never_reaping_init> init;

    contained_run(const std::string& cwd, const std::vector<std::string>& args) {
        if (limit.made())
            init = std::make_unique<never_reaping_init>(cwd, args, 1, limit);
    }
    // The run, as this process numbers it, once it has started; -1 before.
    pid_t run() const {
        return first_child_of(init->init());
    }
};

#define SKIP_WITHOUT_NAMESPACE(contained)                                                          \
    SKIP_UNLESS_ROOT_COULD(geteuid() == 0 && (contained).limit.made(),                             \
                           "a process namespace and a limit on processes")

// Each process left under the first, for a failure's message: its name, its state and where
// in the kernel it waits, which tell a held helper from one never ended.
std::string left_behind(pid_t init) {
    std::ifstream children("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) +
                           "/children");
    std::string said;
    pid_t child;
    while (children >> child) {
        const std::string proc = "/proc/" + std::to_string(child);
        std::ifstream comm(proc + "/comm");
        std::ifstream wchan(proc + "/wchan");
        std::string name;
        std::string waits;
        std::getline(comm, name);
        std::getline(wchan, waits);
        said += " " + name + " (state " + process_state(child) + ", waiting in " + waits + ")";
    }
    return said;
}

// What a run in such a namespace leaves when it has ended: nothing, neither a process nor a
// zombie.
void expect_nothing_left(const never_reaping_init& init) {
    EXPECT_EQ(children_of(init.init()), 0)
        << "a process or a zombie is left behind:" << left_behind(init.init());
}

// A run waiting on a share, its helper asking for the lock and its watcher looking at the log,
// is ended by a signal: it ends and reaps both first, then ends by that same signal. Also where
// the share answers each close 3 s late, as one on a busy machine can: the children's last
// close holds them that long.
struct ending_case {
    int signal_number;
    int close_delay_ms;
};

void PrintTo(const ending_case& c, std::ostream* os) {
    *os << "SIG" << sigabbrev_np(c.signal_number) << ", each close " << c.close_delay_ms
        << " ms late";
}

class EndingSignal : public testing::TestWithParam<ending_case> {};

TEST_P(EndingSignal, EndsTheRunByItWithNothingLeft) {
    const int signal_number = GetParam().signal_number;
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no signals";
    if (GetParam().close_delay_ms > 0 && tool_has_runner())
        GTEST_SKIP() << "how long a killed child is waited for is the native build's code, timed "
                        "there; an emulator's own end adds to it";
    fault_fs fs({"--flush-delay-ms", std::to_string(GetParam().close_delay_ms)});
    SKIP_WITHOUT_FUSE(fs);
    const share_and_image given(fs);
    lock_holder_process holder(fs / LOG, holding::sleeps, TOOLS_LOCK_START, TOOLS_LOCK_LENGTH);
    contained_run contained(fs.path(), {given.image, "y"});
    SKIP_WITHOUT_NAMESPACE(contained);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t run = -1;
    while (((run = contained.run()) <= 0 || children_of(run) < 2) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(children_of(run), 2) << "the run never started its helper and its watcher (run "
                                   << run << ", state " << process_state(run) << ")";
    std::this_thread::sleep_for(300ms);
    kill(run, signal_number);
    init_report done = {};
    ASSERT_TRUE(contained.init->finished(&done));
    EXPECT_TRUE(WIFSIGNALED(done.last_status) && WTERMSIG(done.last_status) == signal_number)
        << "status " << done.last_status;
    expect_nothing_left(*contained.init);
    EXPECT_EQ(read_file(fs.backing(LOG)), OLD_LOG);
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal,
                         testing::Values(ending_case{SIGINT, 0}, ending_case{SIGTERM, 0},
                                         ending_case{SIGHUP, 0}, ending_case{SIGINT, 3000}),
                         [](const testing::TestParamInfo<ending_case>& info) {
                             return "SIG" + std::string(sigabbrev_np(info.param.signal_number)) +
                                    (info.param.close_delay_ms > 0 ? "_share_slow_to_close" : "");
                         });

// A lock manager that answers 40 s late: the run gives up after 20 s, and its helper, killed
// while the share still owes it the answer, is ended and reaped before the run ends.
TEST(LateAnswer, LeavesNothingBehind) {
    if (tool_is_windows())
        GTEST_SKIP() << "under wine the lock is asked for by wineserver";
    SKIP_LONG_WAIT_UNDER_EMULATOR();
    fault_fs fs({"--lock-delay-ms", "40000"});
    SKIP_WITHOUT_FUSE(fs);
    const share_and_image given(fs);
    const auto start = std::chrono::steady_clock::now();
    contained_run contained(fs.path(), {given.image, "y"});
    SKIP_WITHOUT_NAMESPACE(contained);
    init_report done = {};
    ASSERT_TRUE(contained.init->finished(&done));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 19s);
    EXPECT_LT(took, 35s) << "the run waited for the late answer";
    EXPECT_TRUE(WIFEXITED(done.last_status) && WEXITSTATUS(done.last_status) == 1);
    expect_nothing_left(*contained.init);
    EXPECT_EQ(read_file(fs.backing(LOG)), OLD_LOG);
}

// The share goes away (every request waits, as on a hard mount whose server is down) while a
// run waits behind a live holder: the run hears nothing more from the log, gives up as after
// any silence, and leaves the log as it was and nothing behind.
TEST(ShareGoesAway, RunEndsWithinItsBound) {
    if (tool_is_windows())
        GTEST_SKIP() << "under wine a thread held by a share that stopped answering holds its "
                        "program's end until the share answers (116 and 136 s on a busy "
                        "machine, 21 s on an idle one): wine cannot show when the run gave up";
    SKIP_LONG_WAIT_UNDER_EMULATOR();
    fault_fs fs({"--pause-at-write", "1", "--pause-ms", "75000", "--pause-all"});
    SKIP_WITHOUT_FUSE(fs);
    const share_and_image given(fs);
    // It holds the lock, and after 5 s its append takes the share away for 75 s.
    lock_holder_process holder(fs / LOG, holding::appends_once, TOOLS_LOCK_START,
                               TOOLS_LOCK_LENGTH);
    const auto start = std::chrono::steady_clock::now();
    contained_run contained(fs.path(), {given.image, "y"});
    SKIP_WITHOUT_NAMESPACE(contained);
    init_report done = {};
    ASSERT_TRUE(contained.init->finished(&done));
    EXPECT_TRUE(WIFEXITED(done.last_status) && WEXITSTATUS(done.last_status) == 1);
    expect_nothing_left(*contained.init);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 20s);
    EXPECT_LT(took, 45s) << "the run waited for the share to come back";
    // The holder's append is still held by the share; ended, it lets the holder go.
    fs.stop();
    EXPECT_EQ(read_file(fs.backing(LOG)), OLD_LOG);
}

// A run's own helper is stopped while it waits in the lock's queue: the run gives up as fast as
// a run behind any stopped holder, not after the 20 s of a silent one.
TEST(OwnHelperStopped, RunGivesUpAsBehindAnyStoppedHolder) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build has no helper process";
    fault_fs fs({});
    SKIP_WITHOUT_FUSE(fs);
    const share_and_image given(fs);
    lock_holder_process holder(fs / LOG, holding::sleeps, TOOLS_LOCK_START, TOOLS_LOCK_LENGTH);
    running_tool tool({given.image, "y"}, fs.path());
    const pid_t helper = wait_for_child_named(tool.pid(), "tolmarik-lock");
    ASSERT_GT(helper, 0) << "no helper asks for the lock";
    kill(helper, SIGSTOP);
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(tool.finish().status, 1);
    const auto took = std::chrono::steady_clock::now() - stopped;
    EXPECT_GT(took, 1500ms);
    EXPECT_LT(took, 8s) << "the run waited for its stopped helper as for a silent holder";
    EXPECT_EQ(read_file(fs.backing(LOG)), OLD_LOG);
}

// A tmpfs is a local file system: its locks are answered at once, and a run waits for one
// itself, without a helper or a watcher.
TEST(LocalTmpfs, RunStartsNoHelper) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build has no helper process";
    SKIP_UNLESS_ROOT_COULD(geteuid() == 0, "a tmpfs mounted for the test");
    scratch_dir mount_point;
    ASSERT_EQ(mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=1m"), 0);
    write_file(mount_point / "image.bin", sample_image());
    {
        lock_holder_process holder(mount_point / LOG, holding::sleeps, TOOLS_LOCK_START,
                                   TOOLS_LOCK_LENGTH);
        running_tool tool({"image.bin", "y"}, mount_point.path());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (processes_with_open(mount_point / LOG) < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(children_of(tool.pid()), 0) << "a helper or a watcher on a local disk";
        holder.release();
        EXPECT_EQ(tool.finish().status, 1);
    }
    EXPECT_EQ(read_file(mount_point / LOG), "image.bin" + SAMPLE_LINE_END);
    umount2(mount_point.path().c_str(), MNT_DETACH);
}

} // namespace
