#include "platform/posix/lock_helper.h"

#include "platform/log_wait.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

const char LOCK_HELPER_NAME[] = "tolmarik-lock";

namespace {

// What the helper tells the run.
const char HAS_LOCK = 'T';
const char NO_LOCKS = 'U';

// A killed helper is gone at once, unless the file system holds it.
const long long DYING_MS = 2000;

void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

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

// Closes every descriptor but the three the helper needs: the ones the run was given (a pipe
// to a batch, a terminal) must not stay open in a helper that outlives it.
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

// The helper itself. It blocks every signal it can, so that only the run ends it (a Ctrl-C
// meant for the run cannot take the lock away in the middle of its line), and it goes when
// the run goes. It lets go of the lock and of the log before it ends, so that its end, once
// the run sees it, waits on no file system.
[[noreturn]] void help(int fd, off_t byte, int report, int release, pid_t run) {
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGALRM);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    signal(SIGALRM, SIG_DFL);
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, LOCK_HELPER_NAME);
#endif
    if (getppid() != run)
        _exit(0);
    // Where the run's end cannot end the helper, one still asking past every bound of the
    // run's wait has no one left to ask for.
    alarm(static_cast<unsigned>(LOG_WAIT_LONGEST_MS / 1000 + 5));
    close_all_but(fd, report, release);
    struct flock request = {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    request.l_start = byte;
    request.l_len = 1;
    char answer = HAS_LOCK;
    while (fcntl(fd, F_SETLKW, &request) != 0) {
        if (errno == EINTR)
            continue;
        // Another process's wait for a lock of ours would close a circle: ask again.
        if (errno == EDEADLK) {
            pause_ms(2);
            continue;
        }
        answer = NO_LOCKS;
        break;
    }
    alarm(0);
    if (write(report, &answer, 1) == 1 && answer == HAS_LOCK) {
        // Kept until the run closes its end, or ends.
        char ignored;
        while (read(release, &ignored, 1) < 0 && errno == EINTR) {
        }
        request.l_type = F_UNLCK;
        fcntl(fd, F_SETLK, &request);
    }
    close(fd);
    _exit(0);
}

// Waits up to bound_ms for the helper to end: its end of the answers pipe closes.
bool ended_within(const lock_helper& helper, long long bound_ms) {
    const long long until = monotonic_ms() + bound_ms;
    for (;;) {
        const long long left = until - monotonic_ms();
        struct pollfd request = {helper.answers, POLLIN, 0};
        const int ready = poll(&request, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready > 0) {
            char unread[8];
            const ssize_t got = read(helper.answers, unread, sizeof unread);
            if (got == 0 || (got < 0 && errno != EINTR))
                return true;
            continue;
        }
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

void reap(lock_helper* helper, bool ended) {
    if (ended) {
        while (waitpid(helper->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        waitpid(helper->pid, nullptr, WNOHANG);
    }
    close(helper->answers);
    if (helper->release >= 0)
        close(helper->release);
    *helper = {-1, -1, -1};
}

} // namespace

bool start_lock_helper(int fd, off_t byte, lock_helper* helper) {
    int report[2];
    int release[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    const pid_t run = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        help(fd, byte, report[1], release[0], run);
    close(report[1]);
    close(release[0]);
    if (pid < 0) {
        close(report[0]);
        close(release[1]);
        return false;
    }
    *helper = {pid, report[0], release[1]};
    return true;
}

helper_answer lock_helper_answer(const lock_helper& helper, int timeout_ms) {
    struct pollfd request = {helper.answers, POLLIN, 0};
    if (poll(&request, 1, timeout_ms) <= 0)
        return HELPER_SILENT;
    char answer = 0;
    ssize_t got;
    do {
        got = read(helper.answers, &answer, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1 && answer == HAS_LOCK)
        return HELPER_HAS_LOCK;
    return got == 1 && answer == NO_LOCKS ? HELPER_NO_LOCKS : HELPER_ENDED;
}

void release_lock_helper(lock_helper* helper, long long bound_ms) {
    close(helper->release);
    helper->release = -1;
    bool ended = ended_within(*helper, bound_ms);
    if (!ended) {
        kill(helper->pid, SIGKILL);
        ended = ended_within(*helper, DYING_MS);
    }
    reap(helper, ended);
}

void stop_lock_helper(lock_helper* helper) {
    kill(helper->pid, SIGKILL);
    reap(helper, ended_within(*helper, DYING_MS));
}
