// The built tool on a hostile machine: closed standard descriptors, a reader that goes away,
// a file-size limit, a full file system, a lock someone else holds, paths past PATH_MAX and
// special files. Exact console bytes, exit status and log bytes, as ever.
#include "deep_folder.h"
#include "expected.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << disk.why_not();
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

// Another process holds the log's lock, as a run stopped with Ctrl-Z or a backup tool can:
// flock, as the POSIX build takes it, and an fcntl lock on the whole file, which wine's own
// locks see.
class held_lock {
  public:
    explicit held_lock(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (fd_ < 0 || flock(fd_, LOCK_EX) != 0 || fcntl(fd_, F_SETLK, &whole) != 0)
            throw std::runtime_error("cannot lock " + path);
    }
    ~held_lock() {
        release();
    }
    void release() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

const auto LOCK_BOUND = 10s;

TEST(HeldLock, RunEndsWithinTheBoundAndLeavesTheLogAlone) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    const bytes old_log = "old\r\n\x1A";
    write_file(dir / LOG, old_log);
    held_lock lock(dir / LOG);

    const auto start = std::chrono::steady_clock::now();
    const tool_result r = run_tool({"sample.bin", "y"}, dir.path());
    EXPECT_LT(std::chrono::steady_clock::now() - start, LOCK_BOUND);
    EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / LOG), old_log) << "no cut and no line without the lock";

    lock.release();
    run_tool({"sample.bin", "y"}, dir.path());
    EXPECT_EQ(read_file(dir / LOG), "old\r\n" + SAMPLE_LINE);
}

TEST(HeldLock, EndOfFileMarkIsCutOnlyUnderTheLock) {
    scratch_dir dir;
    write_file(dir / "sample.bin", sample_image());
    write_file(dir / LOG, "old\r\n\x1A");
    held_lock lock(dir / LOG);
    auto run = std::async(std::launch::async, [&] {
        return run_tool({"sample.bin", "y"}, dir.path());
    });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(dir / LOG), "old\r\n\x1A");
    lock.release();
    EXPECT_EQ(run.get().status, 1);
    EXPECT_EQ(read_file(dir / LOG), "old\r\n" + SAMPLE_LINE);
}

// Past PATH_MAX the system refuses a path whole; the tool finds the image all the same.
TEST(PathPastPathMax, IsFoundAndLoggedWhole) {
    if (tool_is_windows())
        GTEST_SKIP() << "wine hands the whole path to the system, which refuses it past "
                        "PATH_MAX";
    scratch_dir dir;
    const deep_folder deep(dir.path(), 5000, sample_image());
    const std::string relative = deep.image_path();
    const std::string absolute = dir / relative;
    for (const std::string& path : {relative, absolute}) {
        std::remove((dir / LOG).c_str());
        const tool_result r = run_tool({path, "y"}, dir.path());
        EXPECT_EQ(r.out, BANNER + SAMPLE_VERSION) << path.size() << " bytes";
        EXPECT_EQ(read_file(dir / LOG), path + " - 130627_00_00_02 [6]\r\n");
    }
    const std::string missing = relative + "x";
    EXPECT_EQ(run_tool({missing, "y"}, dir.path()).out, BANNER + open_error(missing));
    const std::string folder = relative.substr(0, relative.rfind('/'));
    EXPECT_EQ(run_tool({folder, "y"}, dir.path()).out, BANNER + open_error(folder));
    EXPECT_EQ(run_tool({relative + "/", "y"}, dir.path()).out, BANNER + open_error(relative + "/"));
}

// A line of any length leaves in one append, so it is whole or absent after a size limit cuts
// into it.
TEST(PathPastPathMax, LongestLineIsWholeOrAbsent) {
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

} // namespace
