#include "platform/platform.h"
#include "platform/posix/io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

void platform_init() {
    // A standard descriptor the caller closed would be the next file we open: the log would
    // then receive the console text. /dev/null takes its place first.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd)
            close(null_fd);
    }
    // Writing to a closed pipe, or past a file-size limit, must not end the run: the exit
    // status and the log line depend on it finishing. The write fails instead.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void write_stdout(const unsigned char* bytes, std::size_t count) {
    write_all(STDOUT_FILENO, bytes, count, nullptr);
}
