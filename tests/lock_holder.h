// A process of the test's own that holds a record lock on a file, as another run, a backup
// tool or a reader does: the byte every build of the tool locks, or the whole file.
#pragma once

#include <string>
#include <sys/types.h>

// The byte every build of the tool locks, and the whole file, as a backup tool might lock it.
const off_t TOOLS_LOCK_START = static_cast<off_t>(0x7FFFFFFF) << 32;
const off_t TOOLS_LOCK_LENGTH = 1;
const off_t WHOLE_FILE_START = 0;
const off_t WHOLE_FILE_LENGTH = 0;

// What the holder does while it holds the lock.
enum class holding {
    // Sleeps, as a live holder that never lets go does.
    sleeps,
    // Is stopped (SIGSTOP) once it holds the lock, as a run stopped with Ctrl-Z.
    stopped,
    // Appends a byte once, 5 s after it took the lock, then sleeps.
    appends_once,
    // Appends a byte every 2 s for 25 s, then lets go.
    keeps_appending,
    // Every 2 s for 25 s rewrites the file's first byte in place and puts its write time back,
    // so that only the time of the last change moves; then lets go.
    keeps_rewriting,
};

class lock_holder_process {
  public:
    // Returns once the lock is held (the file is created when missing). Throws when it cannot
    // be taken.
    lock_holder_process(const std::string& path, holding what, off_t start = WHOLE_FILE_START,
                        off_t length = WHOLE_FILE_LENGTH, short type = 1 /* F_WRLCK */);
    ~lock_holder_process();
    lock_holder_process(const lock_holder_process&) = delete;
    lock_holder_process& operator=(const lock_holder_process&) = delete;
    pid_t pid() const {
        return pid_;
    }
    // Ends the holder, and with it its lock.
    void release();

  private:
    pid_t pid_ = -1;
};

// Every process of this machine that has path open (as /proc shows them), the test's own
// included.
int processes_with_open(const std::string& path);

// A process's state letter from /proc (R, S, D, T for stopped, Z, ...); '?' once it is gone.
char process_state(pid_t pid);

// The children a process has now.
int children_of(pid_t pid);
// Its first child, or -1.
pid_t first_child_of(pid_t pid);
// Its child of that name (as /proc/PID/comm has it), or -1.
pid_t child_named(pid_t pid, const std::string& name);
// That child once it is there, waiting up to 20 s for it to be started; -1 if it never is.
pid_t wait_for_child_named(pid_t pid, const std::string& name);
