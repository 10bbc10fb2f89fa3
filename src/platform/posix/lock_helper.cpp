#include "platform/posix/lock_helper.h"

#include "platform/log_wait.h"
#include "platform/posix/child.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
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

void pause_ms(long ms) {
    struct timespec pause = {0, ms * 1000000};
    nanosleep(&pause, nullptr);
}

// What the run asks its helper for.
struct lock_asked {
    int fd;
    off_t byte;
};

// The helper itself. It blocks every signal it can, so that only the run ends it (a Ctrl-C
// meant for the run cannot take the lock away in the middle of its line), and it goes when
// the run goes. It lets go of the lock and of the log before it ends, so that its end, once
// the run sees it, waits on no file system.
[[noreturn]] void help(const void* context, int report, int release, pid_t run) {
    const int fd = static_cast<const lock_asked*>(context)->fd;
    const off_t byte = static_cast<const lock_asked*>(context)->byte;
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

void reap(lock_helper* helper, bool ended) {
    reap_child(helper->pid, ended);
    close(helper->answers);
    if (helper->release >= 0)
        close(helper->release);
    *helper = {-1, -1, -1};
}

} // namespace

bool start_lock_helper(int fd, off_t byte, lock_helper* helper) {
    const lock_asked asked = {fd, byte};
    child_link child;
    if (!start_child(help, &asked, &child))
        return false;
    *helper = {child.pid, child.reports, child.tells};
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
    bool ended = child_ended_within(helper->answers, bound_ms);
    if (!ended)
        ended = kill_child(helper->pid, helper->answers);
    reap(helper, ended);
}

void stop_lock_helper(lock_helper* helper) {
    reap(helper, kill_child(helper->pid, helper->answers));
}
