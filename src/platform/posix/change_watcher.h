// The change watcher: a child process that looks at the log now and then, fresh from the file
// system's server (not from an attribute cache that can be a minute old), and tells the run
// each time it has changed. Used where the lock helper is: a share that stops answering holds
// the watcher in its look, never the run, and a run that hears nothing gives up as after any
// silence.
#pragma once

#include <sys/types.h>

// The watcher's process name.
extern const char CHANGE_WATCHER_NAME[];

struct change_watcher {
    pid_t pid;
    // A byte arrives here for each change seen; end of file once the watcher has ended.
    int changes;
    // Closed by the run: the watcher ends.
    int stop;
};

// Starts a watcher of fd. False, with nothing started, when no process or pipe can be had.
bool start_change_watcher(int fd, change_watcher* watcher);

// Takes what the watcher has said: whether it saw a change, and false in *alive once it has
// ended.
bool change_seen(const change_watcher& watcher, bool* alive);

// Ends the watcher and reaps it.
void stop_change_watcher(change_watcher* watcher);
