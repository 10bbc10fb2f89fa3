/*
 * Forks a child that takes an fcntl record lock on a file and keeps it while it sleeps, stops or
 * changes the file, and reads /proc for process states and children. The constructor waits on a
 * pipe whose write end the child closes once it holds the lock. It then uses a non-blocking
 * waitpid to tell a live holder from one that died. release, which the destructor also runs, kills
 * and reaps the child, and that drops its lock.
 */
#include "lock_holder.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// nanosleep writes the time left back into pause, so a signal only interrupts one turn and the
// sleep resumes for the remainder; 2500 ms splits into 2 s and 500000000 ns.
void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// In the child: only system calls, since the test process may have threads.
[[noreturn]] void hold(int fd, holding what, int ready) {
    // Every case first closes the ready pipe's write end, which is what lets the parent's read
    // return; the child then pauses for ever or exits, and never returns.
    switch (what) {
    case holding::stopped:
        close(ready);
        raise(SIGSTOP);
        for (;;)
            pause();
    case holding::appends_once:
        close(ready);
        sleep_ms(5000);
        if (write(fd, "x", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    case holding::keeps_appending:
    case holding::keeps_rewriting:
        close(ready);
        // Thirteen changes 2 s apart, then _exit ends the child and with it the lock; a failed
        // write exits early with 1 and lets go too.
        for (int change = 0; change < 13; ++change) {
            sleep_ms(2000);
            if (what == holding::keeps_appending) {
                if (write(fd, "x", 1) != 1)
                    _exit(1);
            } else {
                // Writes the first byte back unchanged, then restores the access and modification
                // times read before, so only the status-change time moves; on an empty file pread
                // returns 0 and the child exits.
                struct stat before;
                char first = 0;
                if (fstat(fd, &before) != 0 || pread(fd, &first, 1, 0) != 1 ||
                    pwrite(fd, &first, 1, 0) != 1)
                    _exit(1);
                const struct timespec times[2] = {before.st_atim, before.st_mtim};
                futimens(fd, times);
            }
        }
        _exit(0);
    case holding::sleeps:
    default:
        close(ready);
        for (;;)
            pause();
    }
}

} // namespace

lock_holder_process::lock_holder_process(const std::string& path, holding what, off_t start,
                                         off_t length, short type) {
    // A rewrite in place with O_APPEND would land at the end.
    const int append = what == holding::keeps_rewriting ? 0 : O_APPEND;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | append | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    int ready[2];
    if (pipe(ready) != 0)
        throw std::runtime_error("pipe failed");
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    pid_ = fork();
    // Taken in the child so the child, not the test process, owns the lock; F_SETLK does not wait,
    // so a range held elsewhere makes the child exit with 1.
    if (pid_ == 0) {
        close(ready[0]);
        if (fcntl(fd, F_SETLK, &range) != 0)
            _exit(1);
        hold(fd, what, ready[1]);
    }
    // The parent drops its write end so its read sees end-of-file as soon as the child closes the
    // other; closing fd here leaves the child's lock in place.
    close(fd);
    close(ready[1]);
    char ignored;
    const ssize_t got = read(ready[0], &ignored, 1);
    close(ready[0]);
    int status = 0;
    // A child that failed to lock also gives end-of-file, but waitpid with WNOHANG returns 0 only
    // while the child still runs.
    if (got != 0 || waitpid(pid_, &status, WNOHANG) != 0)
        throw std::runtime_error("cannot lock " + path);
    if (what == holding::stopped) {
        // Held, and stopped, before the test goes on.
        while (waitpid(pid_, &status, WUNTRACED) == pid_ && !WIFSTOPPED(status)) {
        }
    }
}

lock_holder_process::~lock_holder_process() {
    release();
}

// pid_ of -1 makes a second call, such as the destructor's after an explicit release, do nothing.
void lock_holder_process::release() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int processes_with_open(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Made canonical so it compares equal to the absolute targets of /proc fd links; vanished or
    // unreadable fd directories are skipped, and a process counts once however many descriptors it
    // has on the file.
    const fs::path target = fs::weakly_canonical(path, ignored);
    int count = 0;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        bool has_it = false;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored))
            if (fs::read_symlink(fd.path(), ignored) == target)
                has_it = true;
        count += has_it ? 1 : 0;
    }
    return count;
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold ')', so the last one ends it: in "4242 (tolmarik) T
    // 17" it sits at index 14 and the state at 16. A process that is gone leaves line empty,
    // giving '?'.
    const std::size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? '?' : line[name_end + 2];
}

namespace {

std::string children_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::string line;
    std::getline(in, line);
    return line;
}

} // namespace

int children_of(pid_t pid) {
    const std::string line = children_line(pid);
    int count = 0;
    // Counts runs of digits, jumping from each to the next space: "12 345 " counts those at 0 and
    // 3, and the search from 6 finds no more, giving 2.
    for (std::size_t at = 0; (at = line.find_first_of("0123456789", at)) != std::string::npos;
         at = line.find(' ', at))
        ++count;
    return count;
}

pid_t first_child_of(pid_t pid) {
    const std::string line = children_line(pid);
    return line.empty() ? -1 : static_cast<pid_t>(std::atol(line.c_str()));
}

pid_t child_named(pid_t pid, const std::string& name) {
    std::istringstream children(children_line(pid));
    pid_t child;
    while (children >> child) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string its;
        if (std::getline(comm, its) && its == name)
            return child;
    }
    return -1;
}

pid_t wait_for_child_named(pid_t pid, const std::string& name) {
    // Polls every 5 ms and returns the last answer, so it gives -1 when the child has not appeared
    // by the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t child;
    while ((child = child_named(pid, name)) <= 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return child;
}
