/*
 * Descriptor helpers: a monotonic millisecond clock, a write loop for nonblocking descriptors that
 * polls for room within the log's wait bounds, and a sweep that closes all descriptors but three.
 * Each partial write counts as the log showing life, so a slow reader that keeps taking bytes
 * keeps the wait going.
 */
#include "platform/posix/io.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

namespace {

// Waits until fd takes more bytes; false once the wait is over or on an error.
bool wait_for_room(int fd, log_wait* wait) {
    for (;;) {
        // With no wait record the poll has no timeout, and room is waited for as long as it takes.
        int timeout = -1;
        if (wait != nullptr) {
            const long long now = monotonic_ms();
            if (!log_wait_goes_on(wait, now, false))
                return false;
            timeout = static_cast<int>(log_wait_pause_ms(*wait, now));
        }
        struct pollfd request = {fd, POLLOUT, 0};
        const int ready = poll(&request, 1, timeout);
        // Ready without POLLOUT, with only an error or hangup flag, ends the write.
        if (ready > 0)
            return (request.revents & POLLOUT) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

int write_all(int fd, const unsigned char* bytes, std::size_t count, log_wait* wait) {
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for_room(fd, wait))
                return 0;
            continue;
        }
        // A write of nothing would be tried again for ever.
        if (written <= 0)
            return 0;
        bytes += written;
        count -= static_cast<std::size_t>(written);
        if (wait != nullptr)
            log_wait_goes_on(wait, monotonic_ms(), true);
    }
    return 1;
}

namespace {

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

} // namespace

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
    // The fallback loop is capped at the descriptor limit, or at 65536 when that limit is higher,
    // so a huge limit does not mean billions of close calls.
    int most = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(most))
        most = static_cast<int>(limit.rlim_cur);
    int from = 0;
    // Example: kept 5, 3, 4 sort to 3, 4, 5, so 0 to 2 are closed, nothing between the kept ones,
    // then 6 upward. A duplicate gives an empty range.
    for (const int kept : keep) {
        close_between(from, kept - 1, most);
        from = kept + 1;
    }
    close_between(from, INT_MAX, most);
}
