#include "platform/platform.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

struct log_file {
    int fd;
    // A regular file is appended to at its end and cut back after a short write; anything
    // else that may be a log (a FIFO, a character device) is a stream that takes lines as
    // they come.
    bool regular;
    // Without record locks on its file system the log is written unlocked, as it was before
    // runs took turns.
    bool lockable;
    // The run's one bound on waiting for the log, by monotonic_ms.
    long long deadline_ms;
};

namespace {

static_assert(sizeof(off_t) == 8, "the lock lies past 4 GiB: build with _FILE_OFFSET_BITS=64");

log_file the_log;

const unsigned char END_OF_FILE_MARK = 0x1A;

// A run that holds the log's lock can be stopped (Ctrl-Z) or belong to a backup tool; after
// this long from opening the log a run goes on as if it could not be opened.
const long long LOG_LOCK_WAIT_MS = 3000;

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

volatile sig_atomic_t alarm_from_outside = 0;

void on_alarm(int, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER)
        alarm_from_outside = 1;
}

// Interrupts a blocking call with SIGALRM at the deadline, and every few milliseconds after
// it, so that a call that began just too late is ended too.
struct deadline_alarm {
    timer_t timer;
    struct sigaction previous_action;
    sigset_t previous_mask;
};

bool start_alarm(deadline_alarm* alarm, long long deadline_ms) {
    struct sigaction action = {};
    action.sa_sigaction = on_alarm;
    // No SA_RESTART: the wait is to end.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGALRM, &action, &alarm->previous_action) != 0)
        return false;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &event, &alarm->timer) != 0) {
        sigaction(SIGALRM, &alarm->previous_action, nullptr);
        return false;
    }
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    when.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000;
    when.it_interval.tv_nsec = 10 * 1000000;
    timer_settime(alarm->timer, TIMER_ABSTIME, &when, nullptr);
    sigset_t just_alarm;
    sigemptyset(&just_alarm);
    sigaddset(&just_alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &just_alarm, &alarm->previous_mask);
    return true;
}

void stop_alarm(deadline_alarm* alarm) {
    timer_delete(alarm->timer);
    sigprocmask(SIG_SETMASK, &alarm->previous_mask, nullptr);
    sigaction(SIGALRM, &alarm->previous_action, nullptr);
    // Someone else's alarm meant something: it has its own effect now.
    if (alarm_from_outside) {
        alarm_from_outside = 0;
        raise(SIGALRM);
    }
}

void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

enum lock_outcome { LOCK_TAKEN, LOCK_UNSUPPORTED, LOCK_BUSY };

// Waits for the lock in the system's queue, so that runs get it in turn as it is released,
// until the run's deadline.
lock_outcome lock_log(const log_file& log) {
    if (!log.lockable)
        return LOCK_UNSUPPORTED;
    struct flock request = lock_request(F_WRLCK);
    if (fcntl(log.fd, F_SETLK, &request) == 0)
        return LOCK_TAKEN;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR)
        return LOCK_UNSUPPORTED;
    deadline_alarm alarm;
    const bool timed = start_alarm(&alarm, log.deadline_ms);
    lock_outcome outcome = LOCK_BUSY;
    // Someone else's alarm ends the wait at once, to take its effect.
    while (monotonic_ms() < log.deadline_ms && !alarm_from_outside) {
        if (fcntl(log.fd, timed ? F_SETLKW : F_SETLK, &request) == 0) {
            outcome = LOCK_TAKEN;
            break;
        }
        if (errno != EINTR && errno != EAGAIN && errno != EACCES && errno != EDEADLK) {
            outcome = LOCK_UNSUPPORTED;
            break;
        }
        // Without a timer (none to be had) the lock can only be tried again and again.
        if (!timed || errno == EDEADLK)
            pause_ms(2);
    }
    if (timed)
        stop_alarm(&alarm);
    return outcome;
}

void unlock_log(const log_file& log, lock_outcome lock) {
    struct flock request = lock_request(F_UNLCK);
    if (lock == LOCK_TAKEN)
        fcntl(log.fd, F_SETLK, &request);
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

// Called with the log locked: an append by a parallel run cannot land between the look at
// the last byte and the cut.
void drop_end_of_file_mark(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size == 0)
        return;
    unsigned char last = 0;
    if (pread(fd, &last, 1, status.st_size - 1) == 1 && last == END_OF_FILE_MARK)
        cut_to(fd, status.st_size - 1);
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
    log.deadline_ms = monotonic_ms() + LOG_LOCK_WAIT_MS;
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
    log.lockable = true;
    const lock_outcome lock = lock_log(log);
    if (lock == LOCK_BUSY) {
        close(log.fd);
        return nullptr;
    }
    log.lockable = lock == LOCK_TAKEN;
    if (log.regular) {
        const sigset_t previous = hold_ending_signals();
        drop_end_of_file_mark(log.fd);
        release_signals(previous);
    }
    unlock_log(log, lock);
    return &log;
}

void append_log_file(log_file* log, const unsigned char* bytes, std::size_t count) {
    if (log == nullptr)
        return;
    // O_APPEND alone is not atomic everywhere (NFS), and no append may land during another
    // run's cut: runs take turns.
    const lock_outcome lock = lock_log(*log);
    if (lock == LOCK_BUSY)
        return;
    const sigset_t previous = hold_ending_signals();
    if (log->regular) {
        // A line lands whole or not at all: after a short write (full disk, size limit) the
        // file is cut back, so the next line does not continue a torn one.
        struct stat before;
        const bool sized = fstat(log->fd, &before) == 0;
        if (!write_all(log->fd, bytes, count, NO_DEADLINE) && sized)
            cut_to(log->fd, before.st_size);
    } else {
        // A reader that keeps reading gets every line whole; one that stalls past the
        // deadline does not hold the run.
        write_all(log->fd, bytes, count, log->deadline_ms);
    }
    unlock_log(*log, lock);
    release_signals(previous);
}

void close_log_file(log_file* log) {
    if (log != nullptr)
        close(log->fd);
}
