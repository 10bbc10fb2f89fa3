#include "platform/platform.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

struct log_file {
    int fd;
    // A regular file is appended to at its end and cut back after a short write; anything
    // else that may be a log (a FIFO, a character device) is a stream that takes lines as
    // they come.
    bool regular;
    // The end-of-file mark is looked for once, under the run's first lock; a run that gave up
    // on the lock is done with the log.
    bool mark_handled;
};

namespace {

static_assert(sizeof(off_t) == 8, "the lock lies past 4 GiB: build with _FILE_OFFSET_BITS=64");

log_file the_log;

const unsigned char END_OF_FILE_MARK = 0x1A;

// The byte the lock covers: far past any real log's end, where the Windows build locks too
// (on Windows a locked range is closed to other readers and writers). Both builds take a
// record lock there, so runs of either on one log, under wine or on a share, take turns.
const off_t LOCK_OFFSET = static_cast<off_t>(0x7FFFFFFF) << 32;

struct flock lock_request(short type) {
    struct flock request = {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = LOCK_OFFSET;
    request.l_len = 1;
    return request;
}

void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

// What the lock keeper tells the run.
const char KEEPER_HAS_LOCK = 'T';
const char KEEPER_NO_LOCKS = 'U';

// Closes descriptors first to last, one at a time where the system cannot do it at once.
void close_between(int first, int last, int most) {
#ifdef SYS_close_range
    if (first > last ||
        syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0)
        return;
#endif
    for (int fd = first; fd <= last && fd < most; ++fd)
        close(fd);
}

// Closes every descriptor but the three the keeper needs: the ones the run was given (a pipe
// to a batch, a terminal) must not stay open in a keeper that outlives it.
void close_all_but(int a, int b, int c) {
    int keep[3] = {a, b, c};
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (keep[j] < keep[i]) {
                const int swap = keep[i];
                keep[i] = keep[j];
                keep[j] = swap;
            }
    struct rlimit limit;
    int most = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(most))
        most = static_cast<int>(limit.rlim_cur);
    int from = 0;
    for (const int kept : keep) {
        close_between(from, kept - 1, most);
        from = kept + 1;
    }
    close_between(from, INT_MAX, most);
}

// The child that asks for the lock and keeps it. It blocks every signal it can, so that only
// the run ends it (a Ctrl-C meant for the run cannot take the lock away in the middle of its
// line), and it goes when the run goes.
[[noreturn]] void keep_lock(int fd, int report, int release, pid_t run) {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGALRM);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGALRM, SIG_DFL);
#ifdef PR_SET_PDEATHSIG
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != run)
        _exit(0);
    // Where the run's end cannot end the keeper, a keeper still asking past every bound of
    // the run's wait has no one left to ask for.
    alarm(static_cast<unsigned>(LOG_WAIT_LONGEST_MS / 1000 + 5));
    close_all_but(fd, report, release);
    struct flock request = lock_request(F_WRLCK);
    char answer = KEEPER_HAS_LOCK;
    while (fcntl(fd, F_SETLKW, &request) != 0) {
        if (errno == EINTR)
            continue;
        // Another process's wait for a lock of ours would close a circle: ask again.
        if (errno == EDEADLK) {
            pause_ms(2);
            continue;
        }
        answer = KEEPER_NO_LOCKS;
        break;
    }
    alarm(0);
    if (write(report, &answer, 1) == 1 && answer == KEEPER_HAS_LOCK) {
        // Kept until the run closes its end, or ends.
        char ignored;
        while (read(release, &ignored, 1) < 0 && errno == EINTR) {
        }
    }
    _exit(0);
}

enum lock_outcome { LOCK_TAKEN, LOCK_UNSUPPORTED, LOCK_BUSY };

// A lock held for the run: by its keeper, or by the run itself should no keeper start.
struct held_lock {
    lock_outcome outcome;
    pid_t keeper;
    int release;
};

// The keeper that ended last, once it has: children of a finished lock are not left behind
// (tests and fuzz targets run many runs in one process).
pid_t last_keeper = -1;

void reap_last_keeper() {
    if (last_keeper > 0 && waitpid(last_keeper, nullptr, WNOHANG) != 0)
        last_keeper = -1;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A keeper still asking would be given a lock no one uses. Should its request be held inside
// the file system until the answer comes, it dies then, and the run need not wait for that.
void forget_keeper(held_lock* held) {
    if (held->keeper <= 0)
        return;
    kill(held->keeper, SIGKILL);
    close(held->release);
    held->release = -1;
    last_keeper = held->keeper;
    held->keeper = -1;
}

// Whether the answer the keeper gave says the lock is the run's; 'busy' when it gave none.
lock_outcome keepers_answer(int report) {
    char answer = 0;
    ssize_t got;
    do {
        got = read(report, &answer, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && answer == KEEPER_HAS_LOCK)
        return LOCK_TAKEN;
    return got == 1 && answer == KEEPER_NO_LOCKS ? LOCK_UNSUPPORTED : LOCK_BUSY;
}

// Without a keeper (no process to be had) the run asks for the lock itself, without waiting
// in the system's queue.
lock_outcome try_lock_here(int fd) {
    struct flock request = lock_request(F_WRLCK);
    if (fcntl(fd, F_SETLK, &request) == 0)
        return LOCK_TAKEN;
    return errno == EAGAIN || errno == EACCES || errno == EINTR || errno == EDEADLK
               ? LOCK_BUSY
               : LOCK_UNSUPPORTED;
}

// Starts the keeper for fd: the end its answer comes on, or -1 when none could start (no
// process or pipe to be had).
int start_keeper(int fd, held_lock* held) {
    int report[2];
    int release[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return -1;
    }
    const pid_t run = getpid();
    const pid_t keeper = fork();
    if (keeper == 0)
        keep_lock(fd, report[1], release[0], run);
    close(report[1]);
    close(release[0]);
    if (keeper < 0) {
        close(report[0]);
        close(release[1]);
        return -1;
    }
    held->keeper = keeper;
    held->release = release[1];
    return report[0];
}

// Waits for the lock in the system's queue, through the keeper, for as long as the log makes
// progress: every run that appends or cuts back changes it. The run never asks the system
// itself, so no lock manager that answers late (NFS, a FUSE file system) can hold it.
held_lock lock_log(const log_file& log) {
    held_lock held = {LOCK_BUSY, -1, -1};
    reap_last_keeper();
    int answers = start_keeper(log.fd, &held);

    struct stat last;
    bool seen = fstat(log.fd, &last) == 0;
    log_wait wait = start_log_wait(monotonic_ms());
    for (;;) {
        if (answers < 0) {
            held.outcome = try_lock_here(log.fd);
            if (held.outcome != LOCK_BUSY)
                return held;
        }
        struct pollfd request = {answers, POLLIN, 0};
        const int ready = poll(&request, answers < 0 ? 0 : 1,
                               static_cast<int>(log_wait_pause_ms(wait, monotonic_ms())));
        if (ready > 0) {
            held.outcome = keepers_answer(answers);
            if (held.outcome != LOCK_BUSY)
                break;
            // The keeper ended without an answer: from here on the run asks itself.
            close(answers);
            answers = -1;
            forget_keeper(&held);
            continue;
        }
        if (ready < 0 && errno != EINTR)
            break;
        struct stat now;
        const bool looked = fstat(log.fd, &now) == 0;
        const bool changed = looked && (!seen || !same_state(now, last));
        if (looked) {
            last = now;
            seen = true;
        }
        if (!log_wait_goes_on(&wait, monotonic_ms(), changed)) {
            // The keeper may have been given the lock just now.
            struct pollfd last_look = {answers, POLLIN, 0};
            if (answers >= 0 && poll(&last_look, 1, 0) > 0)
                held.outcome = keepers_answer(answers);
            break;
        }
    }
    if (answers >= 0)
        close(answers);
    if (held.outcome != LOCK_TAKEN)
        forget_keeper(&held);
    return held;
}

void unlock_log(const log_file& log, held_lock* held) {
    if (held->outcome != LOCK_TAKEN)
        return;
    if (held->keeper > 0) {
        // The keeper lets go as it ends; the run does not wait for that.
        close(held->release);
        last_keeper = held->keeper;
    } else {
        struct flock request = lock_request(F_UNLCK);
        fcntl(log.fd, F_SETLK, &request);
    }
    held->outcome = LOCK_BUSY;
}

// While the log changes, every signal that would end the process waits, so that a change
// once begun is finished (a line whole, or cut back off): the kernel stops a long write
// between pages once such a signal is pending. Signals the program raises itself by a fault,
// and those that stop or are ignored by default, are not held.
sigset_t hold_ending_signals() {
    sigset_t held;
    sigfillset(&held);
    for (int signal_number : {SIGKILL, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGCHLD, SIGURG,
                              SIGWINCH, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        sigdelset(&held, signal_number);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    return previous;
}

// A signal held meanwhile is delivered here.
void release_signals(const sigset_t& previous) {
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Errors on the log are not reported: should a cut fail, there is nothing more to do.
void cut_to(int fd, off_t size) {
    if (ftruncate(fd, size) != 0)
        return;
}

// The file's size when its last byte is the end-of-file mark, else -1.
off_t size_with_mark(int fd) {
    struct stat status;
    unsigned char last = 0;
    if (fstat(fd, &status) == 0 && status.st_size > 0 &&
        pread(fd, &last, 1, status.st_size - 1) == 1 && last == END_OF_FILE_MARK)
        return status.st_size;
    return -1;
}

// Called with the log locked: an append by a parallel run cannot land between the look at
// the last byte and the cut.
void drop_end_of_file_mark(log_file* log) {
    if (log->mark_handled || !log->regular)
        return;
    log->mark_handled = true;
    const off_t size = size_with_mark(log->fd);
    if (size > 0)
        cut_to(log->fd, size - 1);
}

bool is_stream(const struct stat& status) {
    return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode);
}

int open_log_descriptor(const char* name, bool stream) {
    // A stream is opened for writing only: a FIFO without a reader then refuses at once,
    // rather than taking lines no one will read.
    const int flags = stream ? O_WRONLY : O_RDWR | O_CREAT | O_APPEND;
    int fd = open(name, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    // Never one of the standard descriptors, even if one could not be filled at start.
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = high;
    }
    return fd;
}

} // namespace

log_file* open_log_file(const char* name) {
    log_file& log = the_log;
    // Look before opening. A block device is storage, where O_APPEND means nothing: a line
    // would land at its offset 0 and destroy what is there.
    struct stat status;
    const bool exists = stat(name, &status) == 0;
    const bool stream = exists && is_stream(status);
    if (exists && !stream && !S_ISREG(status.st_mode))
        return nullptr;
    log.fd = open_log_descriptor(name, stream);
    if (log.fd < 0)
        return nullptr;
    // It may have been swapped for something else since the look.
    if (fstat(log.fd, &status) != 0 || is_stream(status) != stream ||
        (!stream && !S_ISREG(status.st_mode))) {
        close(log.fd);
        return nullptr;
    }
    log.regular = !stream;
    log.mark_handled = false;
    return &log;
}

void append_log_file(log_file* log, const unsigned char* bytes, std::size_t count) {
    if (log == nullptr)
        return;
    // O_APPEND alone is not atomic everywhere (NFS), and no append may land during another
    // run's cut: runs take turns.
    held_lock lock = lock_log(*log);
    if (lock.outcome == LOCK_BUSY) {
        // Given up: the run is done with the log.
        log->mark_handled = true;
        return;
    }
    const sigset_t previous = hold_ending_signals();
    if (log->regular) {
        drop_end_of_file_mark(log);
        // A line lands whole or not at all: after a short write (full disk, size limit) the
        // file is cut back, so the next line does not continue a torn one.
        struct stat before;
        const bool sized = fstat(log->fd, &before) == 0;
        if (!write_all(log->fd, bytes, count, nullptr) && sized)
            cut_to(log->fd, before.st_size);
    } else {
        // A reader that keeps reading gets every line whole; one that stalls does not hold
        // the run.
        log_wait wait = start_log_wait(monotonic_ms());
        write_all(log->fd, bytes, count, &wait);
    }
    unlock_log(*log, &lock);
    release_signals(previous);
}

void close_log_file(log_file* log) {
    if (log == nullptr)
        return;
    // A run that appended nothing still removes the mark; the lock is asked for only when the
    // mark may be there.
    if (log->regular && !log->mark_handled && size_with_mark(log->fd) > 0) {
        held_lock lock = lock_log(*log);
        if (lock.outcome != LOCK_BUSY) {
            const sigset_t previous = hold_ending_signals();
            drop_end_of_file_mark(log);
            unlock_log(*log, &lock);
            release_signals(previous);
        }
    }
    close(log->fd);
    reap_last_keeper();
}
