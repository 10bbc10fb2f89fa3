// Who on this machine holds the log's lock, as the kernel's own table of locks (/proc/locks)
// tells it: reading it never asks the file system, which may be the one that is slow. A
// holder on another machine, or in a process namespace out of sight, is not in it.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Whether a process of this machine that holds a record lock over byte of the file (dev,
// ino) is stopped (Ctrl-Z, SIGSTOP, a debugger): the process itself or, when it is a run's
// lock helper, the run it holds the lock for. False where nothing can be seen.
bool lock_holder_stopped(dev_t dev, ino_t ino, off_t byte);

// One line of the lock table: the process that holds a record lock over byte of the file
// (major, minor, ino), or 0 when the line is about anything else (a process waiting for a
// lock, another file or range, a lock of another kind, a process out of sight).
long lock_table_holder(const char* line, unsigned major, unsigned minor, unsigned long long ino,
                       unsigned long long byte);

// Whether the process is stopped (Ctrl-Z, SIGSTOP, a debugger); false when it is out of sight.
bool process_stopped(long pid);

// Calls on_line(sink, line) for every whole line that read_some(source, into, room) gives, until
// it gives nothing, however its reads cut the lines (a busy lock table changes between them).
void each_line(ssize_t (*read_some)(void* source, char* into, std::size_t room), void* source,
               void (*on_line)(void* sink, char* line), void* sink);

// What a process's /proc/PID/stat line says of it.
struct process_status {
    char state; // 'R', 'S', 'D', 'T' (stopped), 't' (stopped by a debugger), ...
    long parent;
    bool lock_helper; // its name is the lock helper's
};

bool parse_process_status(const char* line, process_status* status);
