#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Folders walked through only to reach a file: no read access needed where O_PATH exists.
#ifdef O_PATH
const int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
const int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
#endif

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

// A regular file that this process may write, as an image must be: the permission bits and
// ACLs, a read-only mount and an immutable file all say no here, as they would to an open
// for writing, and nothing is opened for writing to ask.
int open_image(int folder, const char* name) {
    // Look before opening: opening a device or a FIFO can block or have effects.
    struct stat status;
    if (fstatat(folder, name, &status, 0) != 0 || !S_ISREG(status.st_mode) ||
        faccessat(folder, name, W_OK, AT_EACCESS) != 0)
        return -1;
    const int fd = openat(folder, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // It may have been swapped for something else since the look.
    if (fd >= 0 && (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

image_read_outcome read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                                   std::size_t* count) {
    errno = 0;
    int fd = open_image(AT_FDCWD, path);
    int folder = AT_FDCWD;
    const char* leaf = nullptr;
    if (fd < 0 && errno == ENAMETOOLONG && open_parent_by_steps(path, &folder, &leaf)) {
        fd = open_image(folder, leaf);
        if (folder != AT_FDCWD)
            close(folder);
    }
    if (fd < 0)
        return IMAGE_NOT_OPENED;
    std::size_t total = 0;
    image_read_outcome outcome = IMAGE_READ;
    while (total < capacity) {
        const ssize_t got = read(fd, buffer + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        // The end of the file is a read of nothing; anything else gone wrong is an error,
        // wherever it happens.
        if (got < 0)
            outcome = IMAGE_READ_FAILED;
        if (got <= 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    close(fd);
    *count = total;
    return outcome;
}
