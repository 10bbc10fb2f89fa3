// What the run does with a child of its own (the lock helper, the change watcher): it waits for
// it to end, as the pipe the child writes to closes, and reaps it.
#pragma once

#include <sys/types.h>

// What a child runs: it writes to `report`, reads `told` (closed by the run when it is to stop)
// and never returns.
using child_body = void (*)(const void* context, int report, int told, pid_t run);

// The run's ends of a child's two pipes.
struct child_link {
    pid_t pid;
    int reports;
    int tells;
};

// Starts a child on body. False, with nothing left open, when no process or pipe can be had.
bool start_child(child_body body, const void* context, child_link* child);

// A killed child is gone at once, unless a file system holds it in a request (the flush as it
// closes the log among them): a share on a machine busy with other work took more than 2 s
// to answer one. Past this the child is taken as held.
constexpr long long CHILD_DYING_MS = 5000;

// Waits up to bound_ms for the child writing to `from` to end: its end of the pipe closes
// (what is still in the pipe is read and dropped).
bool child_ended_within(int from, long long bound_ms);

// Kills the child and waits up to CHILD_DYING_MS for it to end; true once it has.
bool kill_child(pid_t pid, int from);

// Reaps a child that has ended; one that has not (held inside a file system) is left.
void reap_child(pid_t pid, bool ended);
