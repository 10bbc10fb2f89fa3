// The wait for the results log's lock, in parts: the rule that says how long a run waits, the
// kernel's lock table and process states as the wait reads them, and the moment a helper's
// answer meets the end of the wait.
#include "platform/log_wait.h"
#include "platform/posix/lock_holders.h"
#include "platform/posix/log_lock.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// A look at the log now and then: what it shows at a moment of the wait.
struct rule_case {
    const char* name;
    bool (*changed)(long long now_ms);
    bool (*stopped)(long long now_ms);
    long long ends_ms; // when the wait ends, to within one look
};

void PrintTo(const rule_case& c, std::ostream* os) {
    *os << c.name;
}

class WaitRule : public testing::TestWithParam<rule_case> {};

// The wait as a run keeps it: a look, then a pause as long as the rule allows, and so on.
TEST_P(WaitRule, EndsWhenItShould) {
    const rule_case& c = GetParam();
    long long now = 0;
    log_wait wait = start_log_wait(now);
    for (;;) {
        const long long pause = log_wait_pause_ms(wait, now);
        ASSERT_GE(pause, 0);
        ASSERT_LE(pause, LOG_LOOK_MS);
        now += pause > 0 ? pause : 1;
        if (!log_wait_goes_on(&wait, now, c.changed(now), c.stopped(now)))
            break;
        ASSERT_LT(now, 10 * LOG_WAIT_LONGEST_MS) << "the wait never ends";
    }
    EXPECT_GE(now, c.ends_ms);
    EXPECT_LE(now, c.ends_ms + LOG_LOOK_MS);
}

bool never(long long) {
    return false;
}

bool always(long long) {
    return true;
}

INSTANTIATE_TEST_SUITE_P(
    Looks, WaitRule,
    testing::Values(
        rule_case{"no_sign_of_life", never, never, LOG_STALL_MS},
        rule_case{"changes_for_ever", always, never, LOG_WAIT_LONGEST_MS},
        rule_case{"changes_once_then_stalls", [](long long now) { return now == 5000; }, never,
                  5000 + LOG_STALL_MS},
        // Pauses just short of the bound, one after another, until the overall bound.
        rule_case{"pauses_of_19_s", [](long long now) { return now % 19000 == 0; }, never,
                  LOG_WAIT_LONGEST_MS},
        rule_case{"holder_stopped_at_5_s", never, [](long long now) { return now >= 5000; },
                  5000 + LOG_HOLDER_STOPPED_MS},
        // A stop counts only while it lasts: stopped 1.5 s in every 3 s never ends the wait.
        rule_case{"holder_stopped_now_and_then", always,
                  [](long long now) { return now % 3000 < 1500; }, LOG_WAIT_LONGEST_MS},
        rule_case{"stopped_while_the_log_changes", always, always, LOG_HOLDER_STOPPED_MS}),
    [](const testing::TestParamInfo<rule_case>& info) { return info.param.name; });

// Lines of /proc/locks, and which of them names a holder of byte 0x7FFFFFFF00000000 of the
// file 00:2a:1234.
struct table_case {
    const char* name;
    const char* line;
    long holder;
};

void PrintTo(const table_case& c, std::ostream* os) {
    *os << c.name;
}

class LockTable : public testing::TestWithParam<table_case> {};

TEST_P(LockTable, NamesHoldersOfTheByte) {
    EXPECT_EQ(lock_table_holder(GetParam().line, 0x00, 0x2a, 1234, 0x7FFFFFFF00000000ULL),
              GetParam().holder);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LockTable,
    testing::Values(
        table_case{"the_byte",
                   "1: POSIX  ADVISORY  WRITE 4242 00:2a:1234 9223372032559808512 "
                   "9223372032559808512",
                   4242},
        table_case{"whole_file_to_the_end", "7: POSIX  ADVISORY  READ 17 00:2a:1234 0 EOF", 17},
        table_case{"range_around_it",
                   "2: POSIX  ADVISORY  WRITE 9 00:2a:1234 100 9223372036854775806", 9},
        table_case{"range_before_it", "2: POSIX  ADVISORY  WRITE 9 00:2a:1234 0 99", 0},
        table_case{"range_after_it",
                   "2: POSIX  ADVISORY  WRITE 9 00:2a:1234 9223372032559808513 EOF", 0},
        table_case{"a_waiter", "1: -> POSIX  ADVISORY  WRITE 77 00:2a:1234 0 EOF", 0},
        table_case{"another_file", "3: POSIX  ADVISORY  WRITE 5 00:2a:1235 0 EOF", 0},
        table_case{"another_device", "3: POSIX  ADVISORY  WRITE 5 08:01:1234 0 EOF", 0},
        table_case{"device_in_hex", "3: POSIX  ADVISORY  WRITE 5 fe:00:1234 0 EOF", 0},
        table_case{"an_flock", "4: FLOCK  ADVISORY  WRITE 6 00:2a:1234 0 EOF", 0},
        table_case{"open_file_lock_without_a_process",
                   "5: OFDLCK ADVISORY  WRITE -1 00:2a:1234 0 EOF", 0},
        table_case{"process_out_of_sight", "6: POSIX  ADVISORY  WRITE 0 00:2a:1234 0 EOF", 0},
        table_case{"cut_short", "6: POSIX  ADVISORY  WRITE 8 00:2a", 0},
        table_case{"garbage", "whatever", 0}),
    [](const testing::TestParamInfo<table_case>& info) { return info.param.name; });

TEST(LockTableDevices, MajorAndMinorAreHex) {
    EXPECT_EQ(
        lock_table_holder("3: POSIX  ADVISORY  WRITE 5 fe:10:1234 0 EOF", 0xfe, 0x10, 1234, 0), 5);
}

TEST(ProcessStatus, ReadsStateParentAndTheHelpersName) {
    process_status status = {};
    ASSERT_TRUE(parse_process_status("4242 (tolmarik) T 17 4242 4242 0 -1", &status));
    EXPECT_EQ(status.state, 'T');
    EXPECT_EQ(status.parent, 17);
    EXPECT_FALSE(status.lock_helper);
    // A name may hold brackets and blanks; the last bracket ends it.
    ASSERT_TRUE(parse_process_status("9 (a) b (c)) S 1 9 9", &status));
    EXPECT_EQ(status.state, 'S');
    EXPECT_EQ(status.parent, 1);
    ASSERT_TRUE(parse_process_status("10 (tolmarik-lock) S 4242 1 1", &status));
    EXPECT_TRUE(status.lock_helper);
    EXPECT_FALSE(parse_process_status("10 (tolmarik-lock", &status));
    EXPECT_FALSE(parse_process_status("", &status));
}

// A real holder of the byte, in a process of this test's: seen stopped while it is, and a
// helper's run likewise.
class HolderState : public testing::Test {
  protected:
    void SetUp() override {
        fd_ = open((dir_ / "tolmarik.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(fstat(fd_, &file_), 0);
    }
    void TearDown() override {
        close(fd_);
    }
    bool stopped() const {
        return lock_holder_stopped(file_.st_dev, file_.st_ino, LOG_LOCK_BYTE);
    }
    // A child that takes the lock (named as the helper, when asked) and sleeps.
    pid_t holder(bool named_as_helper) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            if (named_as_helper)
                prctl(PR_SET_NAME, LOCK_HELPER_NAME);
            struct flock request = {};
            request.l_type = F_WRLCK;
            request.l_whence = SEEK_SET;
            request.l_start = LOG_LOCK_BYTE;
            request.l_len = 1;
            if (fcntl(fd_, F_SETLK, &request) != 0)
                _exit(1);
            close(ready[1]);
            for (;;)
                pause();
        }
        close(ready[1]);
        char ignored;
        EXPECT_EQ(read(ready[0], &ignored, 1), 0);
        close(ready[0]);
        return pid;
    }
    static void stop(pid_t pid) {
        kill(pid, SIGSTOP);
        int status = 0;
        waitpid(pid, &status, WUNTRACED);
    }
    static void end(pid_t pid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    scratch_dir dir_;
    int fd_ = -1;
    struct stat file_ = {};
};

TEST_F(HolderState, StoppedHolderIsSeen) {
    EXPECT_FALSE(stopped()) << "no holder yet";
    const pid_t pid = holder(false);
    EXPECT_FALSE(stopped()) << "a sleeping holder is alive";
    stop(pid);
    EXPECT_TRUE(stopped());
    kill(pid, SIGCONT);
    EXPECT_FALSE(stopped());
    end(pid);
}

// A holder stopped by a debugger is as stopped as one stopped by a signal ('t', not 'T').
TEST_F(HolderState, HolderStoppedByADebuggerIsSeen) {
    const pid_t pid = holder(false);
    ASSERT_EQ(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(process_stopped(pid));
    EXPECT_TRUE(stopped());
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    EXPECT_FALSE(process_stopped(pid));
    end(pid);
}

// The lock table as reads of any size cut it: every line whole, in order, none lost.
struct chunked_text {
    const std::string* text;
    std::size_t at;
    std::size_t chunk;
};

ssize_t read_chunk(void* source, char* into, std::size_t room) {
    chunked_text* text = static_cast<chunked_text*>(source);
    const std::size_t count = std::min({text->chunk, room, text->text->size() - text->at});
    std::memcpy(into, text->text->data() + text->at, count);
    text->at += count;
    return static_cast<ssize_t>(count);
}

void keep_line(void* sink, char* line) {
    static_cast<std::vector<std::string>*>(sink)->push_back(line);
}

TEST(LockTableLines, WholeHoweverTheReadsCutThem) {
    std::vector<std::string> lines;
    std::string table;
    for (int i = 1; i <= 400; ++i) {
        lines.push_back(std::to_string(i) + ": POSIX  ADVISORY  WRITE " + std::to_string(1000 + i) +
                        " fe:00:" + std::to_string(i * 7919) + " 0 EOF" + std::string(i % 13, ' '));
        table += lines.back() + "\n";
    }
    for (const std::size_t chunk : {1, 2, 7, 61, 62, 63, 100, 4000, 4095, 100000}) {
        chunked_text source = {&table, 0, chunk};
        std::vector<std::string> seen;
        each_line(read_chunk, &source, keep_line, &seen);
        EXPECT_EQ(seen, lines) << "reads of " << chunk << " bytes";
    }
}

// The helper holds the lock for its run, and the run is the one that would let go: this
// test's process stands for the run. Stopping it would stop the test, so its state is read
// from a stopped stand-in: a helper whose own run is a stopped child.
TEST_F(HolderState, HelperOfAStoppedRunIsSeenStopped) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t run = fork();
    if (run == 0) {
        close(report[0]);
        const pid_t helper = holder(true);
        if (write(report[1], &helper, sizeof helper) != sizeof helper)
            _exit(1);
        raise(SIGSTOP);
        for (;;)
            pause();
    }
    close(report[1]);
    pid_t helper = -1;
    ASSERT_EQ(read(report[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
    close(report[0]);
    int status = 0;
    waitpid(run, &status, WUNTRACED);
    EXPECT_TRUE(stopped()) << "the helper's run is stopped";
    kill(run, SIGCONT);
    EXPECT_FALSE(stopped()) << "the helper's run goes on";
    kill(helper, SIGKILL);
    end(run);
}

// The helper is given the lock at the very moment the wait ends: the answer is taken, not
// thrown away.
pid_t stand_in_helper = -1;
int answer_end = -1;
int clock_looks = 0;

long long answer_as_the_wait_ends() {
    // Its first looks are at the start; later ones find the wait over, and the answer there.
    if (++clock_looks < 3)
        return 0;
    if (answer_end >= 0) {
        EXPECT_EQ(write(answer_end, "T", 1), 1);
        close(answer_end);
        answer_end = -1;
    }
    return LOG_WAIT_LONGEST_MS + 1;
}

TEST(HelperAnswer, GivenAsTheWaitEndsIsTaken) {
    scratch_dir dir;
    const int fd = open((dir / "tolmarik.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    int answers[2];
    int release[2];
    ASSERT_EQ(pipe(answers), 0);
    ASSERT_EQ(pipe(release), 0);
    stand_in_helper = fork();
    if (stand_in_helper == 0) {
        close(answers[0]);
        close(answers[1]);
        close(release[1]);
        char ignored;
        while (read(release[0], &ignored, 1) > 0) {
        }
        _exit(0);
    }
    close(release[0]);
    answer_end = answers[1];
    clock_looks = 0;
    change_watcher no_watcher = {-1, -1, -1};
    log_lock lock = await_lock(fd, {stand_in_helper, answers[0], release[1]}, &no_watcher,
                               answer_as_the_wait_ends);
    EXPECT_EQ(lock.outcome, LOCK_TAKEN);
    unlock_log(fd, &lock);
    EXPECT_EQ(lock.helper.pid, -1) << "the helper was not reaped";
    EXPECT_EQ(waitpid(stand_in_helper, nullptr, WNOHANG), -1) << "the helper was not reaped";
    close(fd);
}

} // namespace
