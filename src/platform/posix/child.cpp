/*
 * Starts a child joined to the run by two pipes, and ends it. The run knows the child has gone
 * when the pipe the child writes to closes, so it kills it, waits a bounded time, and blocks in
 * waitpid only once that close was seen.
 */
#include "platform/posix/child.h"

#include "platform/posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

bool start_child(child_body body, const void* context, child_link* child) {
    int report[2];
    int told[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    if (pipe2(told, O_CLOEXEC) != 0) {
        close(report[0]);
        close(report[1]);
        return false;
    }
    const pid_t run = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        body(context, report[1], told[0], run);
        _exit(0);
    }
    // The run drops the child's ends here: a write end kept open by the run would keep the report
    // pipe from ever closing.
    close(report[1]);
    close(told[0]);
    if (pid < 0) {
        close(report[0]);
        close(told[1]);
        return false;
    }
    *child = {pid, report[0], told[1]};
    return true;
}

bool child_ended_within(int from, long long bound_ms) {
    const long long until = monotonic_ms() + bound_ms;
    for (;;) {
        const long long left = until - monotonic_ms();
        struct pollfd request = {from, POLLIN, 0};
        const int ready = poll(&request, 1, static_cast<int>(left > 0 ? left : 0));
        if (ready > 0) {
            char unread[64];
            const ssize_t got = read(from, unread, sizeof unread);
            // End of file, or a read error other than an interruption, means the child's write end
            // has closed.
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
                return true;
            continue;
        }
        if (ready == 0 || (errno != EINTR && errno != EAGAIN))
            return false;
        if (left <= 0)
            return false;
    }
}

bool kill_child(pid_t pid, int from) {
    kill(pid, SIGKILL);
    return child_ended_within(from, CHILD_DYING_MS);
}

void reap_child(pid_t pid, bool ended) {
    if (ended) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        waitpid(pid, nullptr, WNOHANG);
    }
}
