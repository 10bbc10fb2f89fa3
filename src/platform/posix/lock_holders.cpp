/*
 * Reads the kernel's lock table at /proc/locks and each process's /proc/PID/stat to tell whether
 * whoever holds one byte of a file is stopped. each_line cuts the table into lines, and each line
 * goes to look_at_holder. lock_table_holder picks out the holders of that byte. holder_is_stopped
 * then reads the holder's stat line through parse_process_status and, for a lock helper, also
 * reads its parent's line. One stopped holder found on any line sets the flag that
 * lock_holder_stopped returns.
 */
#include "platform/posix/lock_holders.h"

#include "platform/posix/lock_helper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Skips blanks, then returns the end of the word that starts there.
const char* word_end(const char** at) {
    while (**at == ' ')
        ++*at;
    // When it returns, *at is past the blanks and the word runs from *at up to the returned end,
    // which sits on a NUL, blank or newline.
    const char* end = *at;
    while (*end != '\0' && *end != ' ' && *end != '\n')
        ++end;
    return end;
}

bool word_is(const char* at, const char* end, const char* word) {
    const std::size_t length = std::strlen(word);
    return static_cast<std::size_t>(end - at) == length && std::strncmp(at, word, length) == 0;
}

bool is_stopped(char state) {
    return state == 'T' || state == 't';
}

// Reads /proc/PID/stat; false for a process that is gone or out of sight.
bool status_of(long pid, process_status* status) {
    // Holds "/proc/" plus the longest long in decimal (20 characters) plus "/stat" and the NUL,
    // exactly 32.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only the first 511 bytes are kept; state and parent come right after the name, so a cut line
    // still parses.
    char line[512];
    ssize_t got;
    do {
        got = read(fd, line, sizeof line - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    line[got] = '\0';
    return parse_process_status(line, status);
}

bool holder_is_stopped(long pid) {
    process_status holder;
    // The caller's own process is never counted as a stopped holder.
    if (pid == static_cast<long>(getpid()) || !status_of(pid, &holder))
        return false;
    if (is_stopped(holder.state))
        return true;
    // A helper holds the lock for its run: the run is the one that would let go.
    process_status run;
    // A helper's parent is the run it was started by.
    return holder.lock_helper && status_of(holder.parent, &run) && is_stopped(run.state);
}

struct holder_search {
    unsigned major;
    unsigned minor;
    unsigned long long ino;
    unsigned long long byte;
    bool stopped;
};

void look_at_holder(void* context, char* line) {
    holder_search* search = static_cast<holder_search*>(context);
    const long pid =
        lock_table_holder(line, search->major, search->minor, search->ino, search->byte);
    // The flag is only ever set, so a later line that shows a running holder cannot clear it.
    if (pid > 0 && holder_is_stopped(pid))
        search->stopped = true;
}

ssize_t read_descriptor(void* context, char* into, std::size_t room) {
    ssize_t got;
    do {
        got = read(*static_cast<int*>(context), into, room);
    } while (got < 0 && errno == EINTR);
    return got;
}

} // namespace

void each_line(ssize_t (*read_some)(void*, char*, std::size_t), void* source,
               void (*on_line)(void*, char*), void* sink) {
    // A line is far shorter than the buffer; one that is not is no line of a table read here.
    char buffer[4096];
    std::size_t kept = 0;
    for (;;) {
        // One byte is kept back for the NUL that lets strchr find the line ends.
        const ssize_t got = read_some(source, buffer + kept, sizeof buffer - 1 - kept);
        if (got <= 0)
            break;
        const std::size_t filled = kept + static_cast<std::size_t>(got);
        buffer[filled] = '\0';
        char* line = buffer;
        for (char* newline; (newline = std::strchr(line, '\n')) != nullptr; line = newline + 1) {
            *newline = '\0';
            on_line(sink, line);
        }
        // Bytes after the last newline are an unfinished line; they move to the front and the next
        // read completes them. A last line without a newline is never passed on.
        kept = filled - static_cast<std::size_t>(line - buffer);
        // A full buffer with no newline would leave no room, and the next read would get nothing
        // and end the loop; it is dropped instead.
        if (kept == sizeof buffer - 1)
            kept = 0;
        std::memmove(buffer, line, kept);
    }
}

bool process_stopped(long pid) {
    process_status status;
    return status_of(pid, &status) && is_stopped(status.state);
}

long lock_table_holder(const char* line, unsigned major, unsigned minor, unsigned long long ino,
                       unsigned long long byte) {
    // "12: POSIX  ADVISORY  WRITE 4242 fe:00:1234 0 EOF"; a process waiting for that lock
    // is listed below it as "12: -> POSIX ...".
    const char* at = std::strchr(line, ':');
    if (at == nullptr)
        return 0;
    ++at;
    const char* end = word_end(&at);
    // A waiting process's line has "->" here, so it gives 0.
    if (!word_is(at, end, "POSIX"))
        return 0;
    at = end;
    end = word_end(&at); // ADVISORY or MANDATORY
    at = end;
    end = word_end(&at); // READ or WRITE
    if (!word_is(at, end, "READ") && !word_is(at, end, "WRITE"))
        return 0;
    char* after = nullptr;
    const long pid = std::strtol(end, &after, 10);
    unsigned long long file[3];
    // Device numbers are hex and the inode decimal: "fe:00:1234" gives major 254, minor 0, inode
    // 1234; for later fields the colon is stepped over.
    for (int i = 0; i < 3; ++i) {
        const char* number = after + (i == 0 ? 0 : 1);
        file[i] = std::strtoull(number, &after, i < 2 ? 16 : 10);
        if (after == number || (i < 2 && *after != ':'))
            return 0;
    }
    if (file[0] != major || file[1] != minor || file[2] != ino)
        return 0;
    const char* number = after;
    const unsigned long long first = std::strtoull(number, &after, 10);
    if (after == number)
        return 0;
    while (*after == ' ')
        ++after;
    // The range is inclusive, and "EOF" has no last byte: "0 EOF" covers every byte.
    const bool to_the_end = std::strncmp(after, "EOF", 3) == 0;
    const unsigned long long last = to_the_end ? 0 : std::strtoull(after, nullptr, 10);
    if (byte < first || (!to_the_end && byte > last))
        return 0;
    // A pid of 0 or below gives 0, as for any other line that is not a holder.
    return pid > 0 ? pid : 0;
}

bool parse_process_status(const char* line, process_status* status) {
    // "PID (NAME) STATE PARENT ...": the name may hold anything, brackets too.
    const char* open = std::strchr(line, '(');
    // The last ')' ends the name even when the name holds one: in "42 (a) b) S 1 ..." the state is
    // 'S' and the parent is 1.
    const char* close = std::strrchr(line, ')');
    if (open == nullptr || close == nullptr || close < open || close[1] != ' ' ||
        close[2] == '\0' || close[3] != ' ')
        return false;
    char* after = nullptr;
    status->state = close[2];
    status->parent = std::strtol(close + 4, &after, 10);
    if (after == close + 4)
        return false;
    const std::size_t name_length = static_cast<std::size_t>(close - open - 1);
    // The lengths must match too, so a longer name that only begins with the helper's does not
    // count.
    status->lock_helper = name_length == std::strlen(LOCK_HELPER_NAME) &&
                          std::strncmp(open + 1, LOCK_HELPER_NAME, name_length) == 0;
    return true;
}

bool lock_holder_stopped(dev_t dev, ino_t ino, off_t byte) {
    int fd = open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    holder_search search = {major(dev), minor(dev), static_cast<unsigned long long>(ino),
                            static_cast<unsigned long long>(byte), false};
    each_line(read_descriptor, &fd, look_at_holder, &search);
    close(fd);
    return search.stopped;
}
