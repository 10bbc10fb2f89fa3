#include "platform/posix/log_lock.h"

#include "platform/log_wait.h"
#include "platform/posix/change_watcher.h"
#include "platform/posix/ending_signals.h"
#include "platform/posix/io.h"
#include "platform/posix/lock_holders.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

static_assert(sizeof(off_t) == 8, "the lock lies past 4 GiB: build with _FILE_OFFSET_BITS=64");

// Far past any real log's end: on Windows a locked range is closed to other readers and
// writers.
const off_t LOG_LOCK_BYTE = static_cast<off_t>(0x7FFFFFFF) << 32;

namespace {

struct flock lock_request(short type) {
    struct flock request = {};
    request.l_type = type;
    request.l_whence = SEEK_SET;
    request.l_start = LOG_LOCK_BYTE;
    request.l_len = 1;
    return request;
}

// File systems on a disk or in memory of this machine, whose locks the kernel keeps and
// grants at once; on anything else (NFS, SMB, FUSE, a type not listed) a lock request may
// be answered late.
bool answers_at_once(int fd) {
#ifdef __linux__
    static const std::uint32_t local_types[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // xfs
        0x9123683E, // btrfs
        0x01021994, // tmpfs
        0x858458F6, // ramfs
        0xF2F52010, // f2fs
        0x3153464A, // jfs
        0x52654973, // reiserfs
        0x2FC12FC1, // zfs
        0xCA451A4E, // bcachefs
        0x4D44,     // vfat, msdos
        0x2011BAB0, // exfat
        0x5346544E, // ntfs
        0x7366746E, // ntfs3
        0x4244,     // hfs
        0x482B,     // hfsplus
        0x3434,     // nilfs2
        0x15013346, // udf
        0x794C7630, // overlay, whose locks the kernel keeps on its own files
        0x1CD1,     // devpts: a terminal as the log
    };
    struct statfs system;
    if (fstatfs(fd, &system) != 0)
        return false;
    for (const std::uint32_t type : local_types)
        if (static_cast<std::uint32_t>(system.f_type) == type)
            return true;
#else
    (void)fd;
#endif
    return false;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The log as a waiting run sees it. Every run that appends or cuts back changes its size or
// its times; a holder of the lock on this machine is looked at itself.
struct log_watch {
    int fd;
    bool seen;
    struct stat last;
};

log_watch watch_log(int fd) {
    log_watch watch = {fd, false, {}};
    watch.seen = fstat(fd, &watch.last) == 0;
    return watch;
}

// Whether the log changed since the last look, looked at by the run itself: where no watcher
// looks for it, and on a local disk, whose answer never waits.
bool changed_here(log_watch* watch) {
    struct stat now;
    const bool looked = fstat(watch->fd, &now) == 0;
    const bool changed = looked && (!watch->seen || !same_state(now, watch->last));
    if (looked) {
        watch->last = now;
        watch->seen = true;
    }
    return changed;
}

// A holder of the lock on this machine that is stopped, or the run's own helper stopped in its
// turn: neither lets go by itself.
bool holder_stopped(const log_watch& watch, pid_t helper) {
    return (watch.seen &&
            lock_holder_stopped(watch.last.st_dev, watch.last.st_ino, LOG_LOCK_BYTE)) ||
           (helper > 0 && process_stopped(helper));
}

bool look_goes_on(log_watch* watch, log_wait* wait, long long now_ms) {
    const bool changed = changed_here(watch);
    return log_wait_goes_on(wait, now_ms, changed, holder_stopped(*watch, -1));
}

void sleep_ms(long long ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000),
                             static_cast<long>(ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

// One request, answered at once: taken, held by another, or not to be had on this file.
lock_outcome ask_once(int fd) {
    struct flock request = lock_request(F_WRLCK);
    if (fcntl(fd, F_SETLK, &request) == 0)
        return LOCK_TAKEN;
    return errno == EAGAIN || errno == EACCES || errno == EINTR ? LOCK_BUSY : LOCK_UNSUPPORTED;
}

// The timer that interrupts the wait in the queue, so that the run looks at the log between
// its turns at asking. Another sender's signal of that number has its usual effect.
void on_look_timer(int signal_number, siginfo_t* info, void*) {
    if (info->si_code != SI_TIMER) {
        signal(signal_number, SIG_DFL);
        raise(signal_number);
    }
}

// The kernel's own timer, asked for directly: the C library's wrapper would bring its thread
// machinery (some 90 KB) into a static tool for notifications this wait never uses, and every
// run would pay for loading it.
struct look_timer {
    int id;
};

static_assert(sizeof(time_t) == sizeof(long), "the kernel's timer calls take the C library's "
                                              "timespec only where time_t is a long");

bool start_look_timer(int signal_number, look_timer* timer) {
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signal_number;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer->id) != 0)
        return false;
    const struct timespec every = {0, static_cast<long>(LOG_LOOK_MS) * 1000000};
    const struct itimerspec looks = {every, every};
    if (syscall(SYS_timer_settime, timer->id, 0, &looks, nullptr) == 0)
        return true;
    syscall(SYS_timer_delete, timer->id);
    return false;
}

// On a local disk: the run waits in the system's queue itself, interrupted every look.
lock_outcome wait_here(int fd) {
    const int signal_number = SIGRTMIN;
    struct sigaction action = {};
    action.sa_sigaction = on_look_timer;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous;
    sigaction(signal_number, &action, &previous);
    look_timer timer;
    const bool timed = start_look_timer(signal_number, &timer);

    log_watch watch = watch_log(fd);
    log_wait wait = start_log_wait(monotonic_ms());
    struct flock request = lock_request(F_WRLCK);
    lock_outcome outcome = LOCK_BUSY;
    for (;;) {
        // Without a timer, no wait in the queue: a request now and then.
        if (fcntl(fd, timed ? F_SETLKW : F_SETLK, &request) == 0) {
            outcome = LOCK_TAKEN;
            break;
        }
        if (errno == EDEADLK)
            // Another process's wait for a lock of ours would close a circle: ask again.
            sleep_ms(2);
        else if (errno != EINTR && (timed || (errno != EAGAIN && errno != EACCES))) {
            outcome = LOCK_UNSUPPORTED;
            break;
        } else if (!timed)
            sleep_ms(log_wait_pause_ms(wait, monotonic_ms()));
        if (!look_goes_on(&watch, &wait, monotonic_ms()))
            break;
    }

    // No signal of the timer may arrive once its handler is gone.
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &just_this, &before);
    if (timed)
        syscall(SYS_timer_delete, timer.id);
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&just_this, nullptr, &no_wait) > 0) {
    }
    sigaction(signal_number, &previous, nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return outcome;
}

} // namespace

// Waits up to ms for the helper's answer or the watcher's news, whichever comes first.
void wait_for_news(const lock_helper& helper, const change_watcher& watcher, long long ms) {
    struct pollfd requests[2] = {{helper.answers, POLLIN, 0}, {watcher.changes, POLLIN, 0}};
    poll(requests, watcher.pid > 0 ? 2 : 1, static_cast<int>(ms));
}

log_lock await_lock(int fd, lock_helper helper, change_watcher* watcher, long long (*now_ms)()) {
    log_lock lock = {LOCK_BUSY, helper};
    log_watch watch = watch_log(fd);
    log_wait wait = start_log_wait(now_ms());
    for (;;) {
        const long long pause = log_wait_pause_ms(wait, now_ms());
        helper_answer answer = HELPER_SILENT;
        if (lock.helper.pid > 0) {
            wait_for_news(lock.helper, *watcher, pause);
            answer = lock_helper_answer(lock.helper, 0);
        } else {
            lock.outcome = ask_once(fd);
            if (lock.outcome != LOCK_BUSY)
                break;
            sleep_ms(pause);
        }
        if (answer == HELPER_HAS_LOCK) {
            lock.outcome = LOCK_TAKEN;
            break;
        }
        if (answer == HELPER_NO_LOCKS || answer == HELPER_ENDED) {
            stop_lock_helper(&lock.helper);
            if (answer == HELPER_NO_LOCKS) {
                lock.outcome = LOCK_UNSUPPORTED;
                break;
            }
            // Ended without an answer: from here on the run asks itself.
        }
        // A signal that would end the run: it ends its children first (see ending_signals.h).
        if (ending_signal() != 0)
            break;
        bool watched = watcher->pid > 0;
        const bool changed = watched ? change_seen(*watcher, &watched) : changed_here(&watch);
        if (!watched && watcher->pid > 0)
            stop_change_watcher(watcher);
        if (!log_wait_goes_on(&wait, now_ms(), changed, holder_stopped(watch, lock.helper.pid))) {
            // The helper may have been given the lock just now.
            if (lock.helper.pid > 0 && lock_helper_answer(lock.helper, 0) == HELPER_HAS_LOCK)
                lock.outcome = LOCK_TAKEN;
            break;
        }
    }
    if (lock.outcome != LOCK_TAKEN && lock.helper.pid > 0) {
        // Both are ended at once, so that a share slow to let them go costs the wait once.
        if (watcher->pid > 0)
            kill(watcher->pid, SIGKILL);
        stop_lock_helper(&lock.helper);
    }
    return lock;
}

log_lock lock_log(int fd) {
    lock_helper helper = {-1, -1, -1};
    if (answers_at_once(fd)) {
        lock_outcome outcome = ask_once(fd);
        if (outcome == LOCK_BUSY)
            outcome = wait_here(fd);
        return {outcome, helper};
    }
    // Children of the run's own from here on: none is left behind should a signal end the run.
    note_ending_signals();
    start_lock_helper(fd, LOG_LOCK_BYTE, &helper);
    // Most runs find the lock free: only one that has to wait pays for a watcher.
    if (helper.pid > 0) {
        const helper_answer first = lock_helper_answer(helper, static_cast<int>(LOG_LOOK_MS));
        if (first == HELPER_HAS_LOCK)
            return {LOCK_TAKEN, helper};
        if (first == HELPER_NO_LOCKS) {
            stop_lock_helper(&helper);
            take_ending_signals();
            return {LOCK_UNSUPPORTED, helper};
        }
    }
    change_watcher watcher = {-1, -1, -1};
    start_change_watcher(fd, &watcher);
    const log_lock lock = await_lock(fd, helper, &watcher, monotonic_ms);
    if (watcher.pid > 0)
        stop_change_watcher(&watcher);
    if (lock.helper.pid <= 0)
        take_ending_signals();
    return lock;
}

void unlock_log(int fd, log_lock* lock) {
    if (lock->outcome != LOCK_TAKEN)
        return;
    lock->outcome = LOCK_BUSY;
    if (lock->helper.pid > 0) {
        // A share may pause in taking the lock back as in any other request.
        release_lock_helper(&lock->helper, LOG_STALL_MS);
        take_ending_signals();
        return;
    }
    struct flock request = lock_request(F_UNLCK);
    fcntl(fd, F_SETLK, &request);
}
