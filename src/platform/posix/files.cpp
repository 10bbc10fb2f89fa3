#include "platform/platform.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const unsigned char END_OF_FILE_MARK = 0x1A;

// A run that holds the log's lock can be stopped (Ctrl-Z) or belong to a backup tool; after
// this long a run goes on as if the log could not be opened.
const long LOG_LOCK_WAIT_MS = 3000;
const long LOG_LOCK_LONGEST_PAUSE_MS = 16;

// Folders walked through only to reach a file: no read access needed where O_PATH exists.
#ifdef O_PATH
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
const int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
#endif

long now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void pause_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

enum lock_outcome { LOCK_TAKEN, LOCK_UNSUPPORTED, LOCK_BUSY };

// Waits a bounded time for the exclusive lock. A file system without locks is written
// unlocked, as before locks existed; a lock held too long is given up on.
lock_outcome lock_log(int fd) {
    const long deadline = now_ms() + LOG_LOCK_WAIT_MS;
    long pause = 1;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return LOCK_UNSUPPORTED;
        if (now_ms() >= deadline)
            return LOCK_BUSY;
        pause_ms(pause);
        pause = pause * 2 > LOG_LOCK_LONGEST_PAUSE_MS ? LOG_LOCK_LONGEST_PAUSE_MS : pause * 2;
    }
    return LOCK_TAKEN;
}

void unlock_log(int fd, lock_outcome lock) {
    if (lock == LOCK_TAKEN)
        flock(fd, LOCK_UN);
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
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    unsigned char last = 0;
    if (pread(fd, &last, 1, status.st_size - 1) == 1 && last == END_OF_FILE_MARK)
        cut_to(fd, status.st_size - 1);
}

// Opens the folder that holds the last component of path one component at a time, for a
// path the system refuses whole (longer than PATH_MAX). On success *folder is that folder
// (AT_FDCWD or a descriptor to close) and *leaf the last component.
int open_parent_by_steps(const char* path, int* folder_out, const char** leaf) {
    int folder = AT_FDCWD;
    if (*path == '/') {
        folder = open("/", FOLDER_FLAGS);
        if (folder < 0)
            return 0;
    }
    const char* rest = path;
    for (;;) {
        while (*rest == '/')
            ++rest;
        const char* end = std::strchr(rest, '/');
        if (end == nullptr) {
            *folder_out = folder;
            *leaf = rest;
            return 1;
        }
        char name[NAME_MAX + 1];
        const std::size_t length = static_cast<std::size_t>(end - rest);
        int next = -1;
        if (length <= NAME_MAX) {
            std::memcpy(name, rest, length);
            name[length] = '\0';
            next = openat(folder, name, FOLDER_FLAGS);
        }
        if (folder != AT_FDCWD)
            close(folder);
        if (next < 0)
            return 0;
        folder = next;
        rest = end;
    }
}

} // namespace

int write_all(int fd, const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return 1;
}

int read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                    std::size_t* count) {
    int folder = AT_FDCWD;
    const char* name = path;
    // Look before opening: opening a device or a FIFO for writing can block or have effects.
    struct stat status;
    int looked = fstatat(folder, name, &status, 0);
    if (looked != 0 && errno == ENAMETOOLONG)
        looked =
            open_parent_by_steps(path, &folder, &name) ? fstatat(folder, name, &status, 0) : -1;
    int fd = -1;
    if (looked == 0 && S_ISREG(status.st_mode))
        fd = openat(folder, name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (folder >= 0)
        close(folder);
    if (fd < 0)
        return 0;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return 0;
    }
    std::size_t total = 0;
    while (total < capacity) {
        ssize_t got = read(fd, buffer + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    close(fd);
    *count = total;
    return 1;
}

log_file open_log_file(const char* name) {
    int fd = open(name, O_RDWR | O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return NO_LOG_FILE;
    // Never one of the standard descriptors, even if one could not be filled at start.
    if (fd <= STDERR_FILENO) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        if (high < 0)
            return NO_LOG_FILE;
        fd = high;
    }
    const lock_outcome lock = lock_log(fd);
    if (lock == LOCK_BUSY) {
        close(fd);
        return NO_LOG_FILE;
    }
    drop_end_of_file_mark(fd);
    unlock_log(fd, lock);
    return fd;
}

void append_log_file(log_file file, const unsigned char* bytes, std::size_t count) {
    if (file == NO_LOG_FILE)
        return;
    const int fd = static_cast<int>(file);
    // O_APPEND alone is not atomic everywhere (NFS), and no append may land during another
    // run's cut: runs take turns.
    const lock_outcome lock = lock_log(fd);
    if (lock == LOCK_BUSY)
        return;
    // A line lands whole or not at all: after a short write (full disk, size limit) the file
    // is cut back, so the next line does not continue a torn one.
    struct stat before;
    const bool sized = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    if (!write_all(fd, bytes, count) && sized)
        cut_to(fd, before.st_size);
    unlock_log(fd, lock);
}

void close_log_file(log_file file) {
    if (file != NO_LOG_FILE)
        close(static_cast<int>(file));
}
