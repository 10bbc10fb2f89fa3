// The built tool on a hostile machine: closed standard descriptors, a reader that goes away,
// a file-size limit, a full file system, a lock someone else holds, paths past PATH_MAX,
// special files as images and as the log, images that may not be written, and a run kept
// waiting on its way out. Exact console bytes, exit status and log bytes, as ever.
#include "deep_folder.h"
#include "expected.h"
#include "lock_holder.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <linux/fs.h>
#include <linux/loop.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char LOG[] = "tolmarik.txt";
const bytes SAMPLE_LINE = "sample.bin - 130627_00_00_02 [6]\r\n";

// What a closed standard descriptor must not change: the log holds the run's line and
// nothing of the console text.
struct closed_case {
    const char* name;
    std::vector<int> closed;
    std::string image;
    bytes expected_log;
    // wine itself does not start without standard descriptors.
    bool native_only = false;
};

void PrintTo(const closed_case& c, std::ostream* os) {
    *os << c.name;
}

class ClosedDescriptors : public testing::TestWithParam<closed_case> {};

TEST_P(ClosedDescriptors, NeverReachTheLog) {
    const closed_case& c = GetParam();
    if (c.native_only && tool_is_windows())
        GTEST_SKIP() << "wine does not start without standard descriptors";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    run_options options;
    options.closed = c.closed;
    const tool_result r = run_tool({c.image, "y"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), c.expected_log);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ClosedDescriptors,
    testing::Values(closed_case{"stdout_found", {1}, "sample.bin", SAMPLE_LINE},
                    closed_case{"stdout_missing", {1}, "missing.bin", ""},
                    closed_case{"all_three_found", {0, 1, 2}, "sample.bin", SAMPLE_LINE, true},
                    closed_case{"all_three_missing", {0, 1, 2}, "missing.bin", "", true}),
    [](const testing::TestParamInfo<closed_case>& info) { return info.param.name; });

TEST(ClosedReader, StatusAndLogLineAsDesigned) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    run_options options;
    options.stdout_reader_gone = true;
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), SAMPLE_LINE);
}

// A busy machine may keep a run waiting for the processor on its way out; here tracing holds
// its last system call back for 0.7 s. Under wine, whose server kills a process that is still
// there half a second after it said it ended, that cost the run its status.
TEST(SlowExit, KeepsTheStatus) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    run_options options;
    options.tool = tool_path();
    options.runner = "strace -f -qq -o /dev/null -e trace=exit_group "
                     "-e inject=exit_group:delay_enter=700000 " +
                     suite_runner();
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(read_file(dir / LOG), SAMPLE_LINE);
}

// Only whole lines, then the next run appends a whole line after them.
TEST(FileSizeLimit, LeavesNoTornLine) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no file-size limit; under wine it would end wine "
                        "itself";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    const bytes old_lines(1010, 'o');
    write_file(dir / LOG, old_lines + "\r\n");
    run_options options;
    options.file_size_limit = 1024;
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path(), options);
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1) << "the size limit's signal must not end the run";
    EXPECT_EQ(read_file(dir / LOG), old_lines + "\r\n");

    run_tool({"sample.bin", "y"}, dir.path());
    EXPECT_EQ(read_file(dir / LOG), old_lines + "\r\n" + SAMPLE_LINE);
}

// A small tmpfs, mounted for the test (root only): the disk fills up in the middle of a line.
class full_file_system {
  public:
    full_file_system() {
        mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=64k") == 0;
        why_not_ = mounted_ ? "" : std::strerror(errno);
    }
    ~full_file_system() {
        if (mounted_)
            umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const {
        return mounted_;
    }
    const std::string& why_not() const {
        return why_not_;
    }
    std::string operator/(const std::string& name) const {
        return dir_ / name;
    }
    const std::string& path() const {
        return dir_.path();
    }
    // Takes every free block.
    void fill() const {
        const int fd = open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bytes block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        const bytes byte(1, 'f');
        while (write(fd, byte.data(), 1) > 0) {
        }
        close(fd);
    }
    void make_room() const {
        unlink((dir_ / "filler").c_str());
    }

  private:
    scratch_dir dir_;
    bool mounted_ = false;
    std::string why_not_;
};

TEST(FullFileSystem, LeavesNoTornLine) {
    full_file_system disk;
    SKIP_UNLESS_ROOT_COULD(disk.mounted(), "a small tmpfs to fill: " + disk.why_not());
    write_file(disk / "sample.bin", sample_image());
    // Ten bytes short of a whole block: the line needs a block more than there is.
    const bytes old_lines(4084, 'o');
    write_file(disk / LOG, old_lines + "\r\n");
    disk.fill();
    const tool_result r = run_tool({"sample.bin", "y"}, disk.path());
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(disk / LOG), old_lines + "\r\n");

    disk.make_room();
    run_tool({"sample.bin", "y"}, disk.path());
    EXPECT_EQ(read_file(disk / LOG), old_lines + "\r\n" + SAMPLE_LINE);
}

// Another process holds the log's lock in the middle of its line, as a run of either build
// stopped with Ctrl-Z does. A run on this machine sees the holder stopped and goes on without
// the log after LOG_HOLDER_STOPPED_MS (2 s); the Windows build cannot see who holds a lock,
// and goes on once the log has shown no sign of life for 20 s. Generously, for a busy machine,
// where wine alone has taken 7 s to start a run: far below the 10 minutes a wait may last in
// any case.
const auto STOPPED_HOLDER_LEAST = 1500ms;
const auto STOPPED_HOLDER_MOST = 6s;
const auto UNSEEN_HOLDER_LEAST = 18s;
const auto UNSEEN_HOLDER_MOST = 40s;

struct holder_case {
    const char* name;
    off_t start;
    off_t length;
    short type;
};

void PrintTo(const holder_case& c, std::ostream* os) {
    *os << c.name;
}

class HeldLock : public testing::TestWithParam<holder_case> {};

TEST_P(HeldLock, StoppedHolderEndsTheWaitAndTheLogIsLeftAlone) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    const bytes old_log = "old\r\n\x1A";
    write_file(dir / LOG, old_log);
    lock_holder_process holder(dir / LOG, holding::stopped, GetParam().start, GetParam().length,
                               GetParam().type);

    const auto start = std::chrono::steady_clock::now();
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, tool_is_windows() ? UNSEEN_HOLDER_MOST : STOPPED_HOLDER_MOST);
    EXPECT_GT(waited, tool_is_windows() ? UNSEEN_HOLDER_LEAST : STOPPED_HOLDER_LEAST)
        << "the run did not wait for the lock";
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), old_log) << "no cut and no line without the lock";

    holder.release();
    run_tool({"sample.bin", "y"}, dir.path());
    EXPECT_EQ(read_file(dir / LOG), "old\r\n" + SAMPLE_LINE);
}

// A reader's shared lock keeps the tool out as well: it reads no half-written line.
INSTANTIATE_TEST_SUITE_P(
    Holders, HeldLock,
    testing::Values(holder_case{"whole_file", WHOLE_FILE_START, WHOLE_FILE_LENGTH, F_WRLCK},
                    holder_case{"the_tools_own_lock", TOOLS_LOCK_START, TOOLS_LOCK_LENGTH, F_WRLCK},
                    holder_case{"shared_whole_file", WHOLE_FILE_START, WHOLE_FILE_LENGTH, F_RDLCK},
                    holder_case{"shared_on_the_tools_byte", TOOLS_LOCK_START, TOOLS_LOCK_LENGTH,
                                F_RDLCK}),
    [](const testing::TestParamInfo<holder_case>& info) { return info.param.name; });

// A signal from someone else during the wait (timeout -s ALRM; the very signal the wait's own
// timer uses) still ends the run as it would have.
class HeldLockSignal : public testing::TestWithParam<int> {};

TEST_P(HeldLockSignal, FromOutsideStillEndsTheRun) {
    if (tool_is_windows())
        GTEST_SKIP() << "Windows has no signals";
    if (GetParam() != SIGALRM && tool_has_runner())
        GTEST_SKIP() << "an emulator numbers real-time signals in its own way";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    write_file(dir / LOG, "old\r\n");
    lock_holder_process holder(dir / LOG, holding::sleeps);
    running_tool tool({"sample.bin", "y"}, dir.path());
    std::this_thread::sleep_for(1s);
    kill(tool.pid(), GetParam());
    const auto sent = std::chrono::steady_clock::now();
    const tool_result r = tool.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1500ms);
    EXPECT_EQ(r.status, 128 + GetParam());
    EXPECT_EQ(read_file(dir / LOG), "old\r\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, HeldLockSignal, testing::Values(SIGALRM, SIGRTMIN),
                         [](const testing::TestParamInfo<int>& info) {
                             return info.param == SIGALRM ? std::string("ALRM")
                                                          : std::string("RTMIN");
                         });

TEST(HeldLockMark, EndOfFileMarkIsCutOnlyUnderTheLock) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    write_file(dir / LOG, "old\r\n\x1A");
    lock_holder_process holder(dir / LOG, holding::sleeps);
    auto run = std::async(std::launch::async, [&] {
        return run_tool({"sample.bin", "y"}, dir.path());
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(dir / LOG), "old\r\n\x1A");
    holder.release();
    EXPECT_EQ(run.get().status, 1);
    EXPECT_EQ(read_file(dir / LOG), "old\r\n" + SAMPLE_LINE);
}

// On a local disk, whose locks are answered at once, a run asks for the lock itself: it
// starts no process, also while it waits its turn.
TEST(LocalDiskLock, RunStartsNoProcess) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build never starts a process; wine starts its own";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    lock_holder_process holder(dir / LOG, holding::sleeps);
    running_tool tool({"sample.bin", "y"}, dir.path());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(children_of(tool.pid()), 0);
    holder.release();
    EXPECT_EQ(tool.finish().status, 1);
    EXPECT_EQ(read_file(dir / LOG), SAMPLE_LINE);
}

struct deep_case {
    const char* name;
    std::size_t length;      // of the image's relative path, at least
    std::size_t name_length; // of each folder's name
    bool doubled_slashes;
    long descriptor_limit; // 0: the suite's own
};

void PrintTo(const deep_case& c, std::ostream* os) {
    *os << c.name;
}

class PathPastPathMax : public testing::TestWithParam<deep_case> {};

// Past PATH_MAX the system refuses a path whole; the tool walks it a folder at a time and
// finds the image all the same, keeping one folder open at a time.
TEST_P(PathPastPathMax, IsFoundAndLoggedWhole) {
    if (tool_is_windows())
        GTEST_SKIP() << "wine hands the whole path to the system, which refuses it past "
                        "PATH_MAX";
    const deep_case& c = GetParam();
    scratch_dir dir;
    const deep_folder deep(dir.path(), c.length, sample_image(), c.name_length);
    std::string relative = deep.image_path();
    if (c.doubled_slashes)
        for (std::size_t at = relative.find('/'); at != std::string::npos;
             at = relative.find('/', at + 2))
            relative.insert(at, "/");
    const std::string absolute = dir / relative;
    run_options options;
    options.descriptor_limit = c.descriptor_limit;
    for (const std::string& path : {relative, absolute}) {
        std::remove((dir / LOG).c_str());
        const tool_result r = run_tool({path, "y"}, dir.path(), options);
        EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION) << path.size() << " bytes";
        EXPECT_EQ(read_file(dir / LOG), path + " - 130627_00_00_02 [6]\r\n");
    }
    const std::string missing = relative + "x";
    EXPECT_EQ(run_tool({missing, "y"}, dir.path(), options).out, BANNER + open_error(missing));
    const std::string folder = relative.substr(0, relative.rfind('/'));
    EXPECT_EQ(run_tool({folder, "y"}, dir.path(), options).out, BANNER + open_error(folder));
    EXPECT_EQ(run_tool({relative + "/", "y"}, dir.path(), options).out,
              BANNER + open_error(relative + "/"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PathPastPathMax,
    testing::Values(deep_case{"folders_of_250_bytes", 5000, 250, false, 0},
                    // The longest name a folder can have (NAME_MAX).
                    deep_case{"folders_of_255_bytes", 5000, 255, false, 0},
                    deep_case{"doubled_slashes", 5000, 250, true, 0},
                    // Some 240 folders deep under "ulimit -n 64".
                    deep_case{"deep_under_64_descriptors", 60000, 250, false, 64}),
    [](const testing::TestParamInfo<deep_case>& info) { return info.param.name; });

// A line of any length leaves in one append, so it is whole or absent after a size limit cuts
// into it.
TEST(PathPastPathMaxLine, LongestLineIsWholeOrAbsent) {
    if (tool_is_windows())
        GTEST_SKIP() << "needs a path past PATH_MAX and a file-size limit, both POSIX's";
    scratch_dir dir;
    // Close to the longest argument Linux passes (128 KiB).
    const deep_folder deep(dir.path(), 128000, sample_image());
    const bytes line = deep.image_path() + " - 130627_00_00_02 [6]\r\n";
    run_options options;
    options.file_size_limit = 100000;
    const tool_result r = run_tool({deep.image_path(), "y"}, dir.path(), options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), "");

    run_tool({deep.image_path(), "y"}, dir.path());
    EXPECT_EQ(read_file(dir / LOG), line);
}

// Nothing that is not a regular file is ever opened: an inotify watch sees no open.
TEST(SpecialFiles, AreNeverOpened) {
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0666), 0);
    std::vector<std::string> names = {"fifo.bin"};
    if (mknod((dir / "null.bin").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        names.push_back("null.bin");
    else
        std::cerr << "no device node (needs root): only the FIFO is watched\n";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const auto& name : names)
        ASSERT_GE(inotify_add_watch(watch, (dir / name).c_str(), IN_OPEN), 0);

    for (const auto& name : names)
        EXPECT_EQ(run_tool({name, "y"}, dir.path()).out, BANNER + open_error(name));
    // Proof that the watch sees an open at all.
    const int probe = open((dir / "fifo.bin").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    close(probe);

    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    ASSERT_GT(got, 0) << "the watch saw nothing at all";
    EXPECT_EQ(static_cast<std::size_t>(got), sizeof(inotify_event))
        << "an open other than the test's own";
}

// A loop device over a file of the test's own (root only), as a block device a user might
// name as the log.
class loop_device {
  public:
    explicit loop_device(const std::string& backing_file) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = open(backing_file.c_str(), O_RDWR | O_CLOEXEC);
        // Another test may take the free device between the asking and the attaching.
        for (int attempt = 0; attempt < 20 && control >= 0 && backing >= 0 && !attached_;
             ++attempt) {
            const int index = ioctl(control, LOOP_CTL_GET_FREE);
            if (index < 0)
                break;
            if (loop_ >= 0)
                close(loop_);
            path_ = "/dev/loop" + std::to_string(index);
            loop_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
            attached_ = loop_ >= 0 && ioctl(loop_, LOOP_SET_FD, backing) == 0;
        }
        if (control >= 0)
            close(control);
        if (backing >= 0)
            close(backing);
    }
    ~loop_device() {
        if (attached_)
            ioctl(loop_, LOOP_CLR_FD, 0);
        if (loop_ >= 0)
            close(loop_);
    }
    bool attached() const {
        return attached_;
    }
    const std::string& path() const {
        return path_;
    }
    // What the device holds now, read through the device itself.
    bytes content(std::size_t size) const {
        bytes content(size, '\0');
        const ssize_t got = pread(loop_, content.data(), size, 0);
        content.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return content;
    }

  private:
    std::string path_;
    int loop_ = -1;
    bool attached_ = false;
};

// O_APPEND means nothing on a block device: a line would land at its offset 0.
TEST(BlockDeviceAsLog, IsNeverWritten) {
    scratch_dir dir;
    bytes disk(65536, '\0');
    for (std::size_t i = 0; i < disk.size(); ++i)
        disk[i] = static_cast<char>(i * 7);
    write_file(dir / "disk.img", disk);
    const loop_device loop(dir / "disk.img");
    SKIP_UNLESS_ROOT_COULD(loop.attached(), "a loop device as a block device");
    write_file(dir / "sample.bin", sample_image());
    ASSERT_EQ(symlink(loop.path().c_str(), (dir / LOG).c_str()), 0);
    for (const std::string image : {"sample.bin", "missing.bin"}) {
        const tool_result r = run_tool({image, "y"}, dir.path());
        EXPECT_EQ(r.out, BANNER + (image == "sample.bin" ? SAMPLE_VERSION : open_error(image)));
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(loop.content(disk.size()) == disk) << "the device was written";
}

// A FIFO or a terminal named as the log: a reader that is slow to start but keeps reading gets
// every line whole, also lines longer than the pipe or the terminal holds at once.
struct stream_case {
    const char* name;
    bool terminal;
};

void PrintTo(const stream_case& c, std::ostream* os) {
    *os << c.name;
}

class StreamAsLog : public testing::TestWithParam<stream_case> {};

TEST_P(StreamAsLog, SlowReaderGetsEveryLineWhole) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build writes its log only to a file on a disk";
    scratch_dir dir;
    const deep_folder deep(dir.path(), 100000, sample_image());
    const bytes line = deep.image_path() + " - 130627_00_00_02 [6]\r\n";
    int reader = -1;
    int keep_open = -1;
    if (GetParam().terminal) {
        int slave = -1;
        ASSERT_EQ(openpty(&reader, &slave, nullptr, nullptr, nullptr), 0);
        struct termios raw;
        tcgetattr(slave, &raw);
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        ASSERT_EQ(symlink(ttyname(slave), (dir / LOG).c_str()), 0);
        keep_open = slave;
    } else {
        ASSERT_EQ(mkfifo((dir / LOG).c_str(), 0666), 0);
        reader = open((dir / LOG).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
    }
    const int RUNS = 3;
    std::vector<std::thread> runs;
    for (int i = 0; i < RUNS; ++i)
        runs.emplace_back([&] { run_tool({deep.image_path(), "y"}, dir.path()); });
    // Late, but in time: the runs wait for room up to their deadline.
    std::this_thread::sleep_for(300ms);
    bytes got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < RUNS * line.size() && std::chrono::steady_clock::now() < deadline) {
        struct pollfd request = {reader, POLLIN, 0};
        if (poll(&request, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    for (auto& run : runs)
        run.join();
    close(reader);
    if (keep_open >= 0)
        close(keep_open);
    bytes expected;
    for (int i = 0; i < RUNS; ++i)
        expected += line;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "lines torn or lost";
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamAsLog,
                         testing::Values(stream_case{"fifo", false}, stream_case{"terminal", true}),
                         [](const testing::TestParamInfo<stream_case>& info) {
                             return info.param.name;
                         });

// A FIFO as the log, whose reader does not keep up with a line longer than the pipe holds.
// Without a reader the run skips it at once. A reader that reads slowly but steadily gets
// every byte, however long that takes; one that has stopped reading costs the run the 20 s
// without a sign of life, and no more.
enum class fifo_reader { none, stopped, slow };

struct fifo_case {
    const char* name;
    fifo_reader reader;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
};

void PrintTo(const fifo_case& c, std::ostream* os) {
    *os << c.name;
}

class SlowStreamAsLog : public testing::TestWithParam<fifo_case> {};

TEST_P(SlowStreamAsLog, RunWaitsWhileTheReaderReads) {
    const fifo_case& c = GetParam();
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build writes its log only to a file on a disk";
    if (c.reader != fifo_reader::none)
        SKIP_LONG_WAIT_UNDER_EMULATOR();
    scratch_dir dir;
    const deep_folder deep(dir.path(), 100000, sample_image());
    const bytes line = deep.image_path() + " - 130627_00_00_02 [6]\r\n";
    ASSERT_EQ(mkfifo((dir / LOG).c_str(), 0666), 0);
    const int reader = c.reader == fifo_reader::none
                           ? -1
                           : open((dir / LOG).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The smallest pipe: the line fills it some 25 times over.
    if (reader >= 0)
        fcntl(reader, F_SETPIPE_SZ, 4096);
    auto run = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const tool_result r = run_tool({deep.image_path(), "y"}, dir.path());
        return std::make_pair(r, std::chrono::steady_clock::now() - start);
    });
    // 4 KiB a second: the line takes some 25 s.
    bytes got;
    while (c.reader == fifo_reader::slow && run.wait_for(250ms) == std::future_status::timeout) {
        char buffer[1024];
        const ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    const auto [r, waited] = run.get();
    EXPECT_GT(waited, c.least);
    EXPECT_LT(waited, c.most);
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1);
    if (c.reader == fifo_reader::slow) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(reader, buffer, sizeof buffer)) > 0)
            got.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(got.size(), line.size());
        EXPECT_TRUE(got == line) << "the line did not arrive whole";
    }
    if (reader >= 0)
        close(reader);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SlowStreamAsLog,
    testing::Values(fifo_case{"no_reader", fifo_reader::none, 0ms, 5s},
                    fifo_case{"reader_stopped_reading", fifo_reader::stopped, 18s, 27s},
                    fifo_case{"slow_steady_reader", fifo_reader::slow, 22s, 50s}),
    [](const testing::TestParamInfo<fifo_case>& info) { return info.param.name; });

// An image must be a file that may be written: a read-only file, a file on a read-only mount
// and an immutable file are all refused, as they were when the image was opened for writing.
enum class unwritable { mode_0444, read_only_mount, immutable };

class UnwritableImage : public testing::TestWithParam<unwritable> {};

TEST_P(UnwritableImage, IsRefused) {
    scratch_dir dir;
    run_options options;
    std::string image = dir / "image.bin";
    bool mounted = false;
    int immutable_fd = -1;
    switch (GetParam()) {
    case unwritable::mode_0444:
        write_file(image, sample_image());
        chmod(image.c_str(), 0444);
        // Root may write a read-only file: it runs the tool as another user.
        if (getuid() == 0) {
            if (tool_is_windows())
                GTEST_SKIP() << "root may write a read-only file, and wine runs as no other user";
            options.unprivileged = true;
        }
        break;
    case unwritable::read_only_mount:
        mounted = mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") == 0;
        SKIP_UNLESS_ROOT_COULD(mounted, "a tmpfs to mount read-only");
        write_file(image, sample_image());
        ASSERT_EQ(mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        break;
    case unwritable::immutable: {
        write_file(image, sample_image());
        immutable_fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        const bool made =
            ioctl(immutable_fd, FS_IOC_GETFLAGS, &flags) == 0 &&
            (flags |= FS_IMMUTABLE_FL, ioctl(immutable_fd, FS_IOC_SETFLAGS, &flags)) == 0;
        if (!made)
            close(immutable_fd);
        SKIP_UNLESS_ROOT_COULD(made, "an immutable file (and a file system that has the flag)");
        break;
    }
    }
    scratch_dir cwd;
    const tool_result r = run_tool({image, "y"}, cwd.path(), options);
    EXPECT_EQ(r.out, BANNER + open_error(image));
    EXPECT_EQ(r.status, 1);
    if (mounted)
        umount2(dir.path().c_str(), MNT_DETACH);
    if (immutable_fd >= 0) {
        int flags = 0;
        ioctl(immutable_fd, FS_IOC_GETFLAGS, &flags);
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(immutable_fd, FS_IOC_SETFLAGS, &flags);
        close(immutable_fd);
    }
}

INSTANTIATE_TEST_SUITE_P(Images, UnwritableImage,
                         testing::Values(unwritable::mode_0444, unwritable::read_only_mount,
                                         unwritable::immutable),
                         [](const testing::TestParamInfo<unwritable>& info) {
                             switch (info.param) {
                             case unwritable::mode_0444:
                                 return "mode_0444";
                             case unwritable::read_only_mount:
                                 return "read_only_mount";
                             default:
                                 return "immutable";
                             }
                         });

// Opened for writing, an image would be copied up whole by an overlay file system and reported
// as written by a watch for closed written files; it is opened for reading only.
TEST(ImageOpen, IsForReadingOnly) {
    if (tool_is_windows())
        GTEST_SKIP() << "the Windows build opens an image as it always has";
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        inotify_add_watch(watch, (dir / "sample.bin").c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE),
        0);
    EXPECT_EQ(run_tool({"sample.bin", "y"}, dir.path()).out, BANNER + SAMPLE_VERSION);
    char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof(inotify_event))) << "one close, and only one";
    EXPECT_EQ(reinterpret_cast<const inotify_event*>(events)->mask, IN_CLOSE_NOWRITE);
}

} // namespace
