#include "platform/posix/change_watcher.h"

#include "platform/log_wait.h"
#include "platform/posix/child.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

const char CHANGE_WATCHER_NAME[] = "tolmarik-watch";

namespace {

// What shows a log's progress: its size, and the times of its last write and its last change
// (a holder that rewrites in place and puts the write time back still changes that).
struct log_state {
    long long size;
    long long written_s, written_ns;
    long long changed_s, changed_ns;
};

bool same(const log_state& a, const log_state& b) {
    return a.size == b.size && a.written_s == b.written_s && a.written_ns == b.written_ns &&
           a.changed_s == b.changed_s && a.changed_ns == b.changed_ns;
}

// The log as its server has it: statx asked to bypass the attribute cache where there is one.
bool look(int fd, log_state* state) {
#ifdef __linux__
    struct statx fresh;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE | STATX_MTIME | STATX_CTIME,
              &fresh) == 0) {
        *state = {static_cast<long long>(fresh.stx_size), fresh.stx_mtime.tv_sec,
                  fresh.stx_mtime.tv_nsec, fresh.stx_ctime.tv_sec, fresh.stx_ctime.tv_nsec};
        return true;
    }
#endif
    struct stat cached;
    if (fstat(fd, &cached) != 0)
        return false;
    *state = {static_cast<long long>(cached.st_size), cached.st_mtim.tv_sec, cached.st_mtim.tv_nsec,
              cached.st_ctim.tv_sec, cached.st_ctim.tv_nsec};
    return true;
}

// The watcher itself: a look every LOG_LOOK_MS, a byte to the run for each change, until the
// run closes its end of stop or ends. It takes no signal but the run's end.
[[noreturn]] void watch(const void* context, int report, int stop, pid_t run) {
    const int fd = *static_cast<const int*>(context);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, CHANGE_WATCHER_NAME);
#endif
    if (getppid() != run)
        _exit(0);
    close_all_but(fd, report, stop);
    // The watcher never waits for the run to read.
    fcntl(report, F_SETFL, O_NONBLOCK);
    log_state last = {};
    bool seen = false;
    for (;;) {
        log_state now;
        if (look(fd, &now)) {
            if (seen && !same(now, last) && write(report, "c", 1) < 0 && errno == EPIPE)
                _exit(0);
            last = now;
            seen = true;
        }
        struct pollfd request = {stop, POLLIN, 0};
        if (poll(&request, 1, static_cast<int>(LOG_LOOK_MS)) > 0)
            _exit(0);
    }
}

} // namespace

bool start_change_watcher(int fd, change_watcher* watcher) {
    child_link child;
    if (!start_child(watch, &fd, &child))
        return false;
    fcntl(child.reports, F_SETFL, O_NONBLOCK);
    *watcher = {child.pid, child.reports, child.tells};
    return true;
}

bool change_seen(const change_watcher& watcher, bool* alive) {
    bool seen = false;
    for (;;) {
        char changes[64];
        const ssize_t got = read(watcher.changes, changes, sizeof changes);
        if (got > 0) {
            seen = true;
            continue;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN))
            *alive = false;
        if (got < 0 && errno == EINTR)
            continue;
        return seen;
    }
}

void stop_change_watcher(change_watcher* watcher) {
    close(watcher->stop);
    reap_child(watcher->pid, kill_child(watcher->pid, watcher->changes));
    close(watcher->changes);
    *watcher = {-1, -1, -1};
}
