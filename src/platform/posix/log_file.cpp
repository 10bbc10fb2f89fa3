#include "platform/log_wait.h"
#include "platform/platform.h"
#include "platform/posix/io.h"
#include "platform/posix/log_lock.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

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

log_file the_log;

const unsigned char END_OF_FILE_MARK = 0x1A;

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
    log_lock lock = lock_log(log->fd);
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
    // The change is whole; letting go of the lock may take a share a while, and a signal
    // meanwhile ends the run without harm.
    release_signals(previous);
    unlock_log(log->fd, &lock);
}

void close_log_file(log_file* log) {
    if (log == nullptr)
        return;
    // A run that appended nothing still removes the mark; the lock is asked for only when the
    // mark may be there.
    if (log->regular && !log->mark_handled && size_with_mark(log->fd) > 0) {
        log_lock lock = lock_log(log->fd);
        if (lock.outcome != LOCK_BUSY) {
            const sigset_t previous = hold_ending_signals();
            drop_end_of_file_mark(log);
            release_signals(previous);
            unlock_log(log->fd, &lock);
        }
    }
    close(log->fd);
}
