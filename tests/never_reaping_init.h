// The first process of a process namespace that never reaps orphans, as a script run as a
// container's PID 1: it waits for the runs it starts and for nothing else, so that whatever a
// run leaves behind stays, a zombie, for the test to count.
#pragma once

#include "support.h"

#include <string>
#include <sys/types.h>
#include <vector>

// A group of processes (a pids cgroup, v1 or v2) that may hold at most a number of them, as a
// container's limit does.
class process_limit {
  public:
    explicit process_limit(int most);
    ~process_limit();
    process_limit(const process_limit&) = delete;
    process_limit& operator=(const process_limit&) = delete;
    bool made() const {
        return !path_.empty();
    }
    const std::string& why_not() const {
        return why_not_;
    }
    // Moves a process, and so whatever it starts from then on, into the group.
    bool add(pid_t pid) const;

  private:
    std::string path_;
    std::string why_not_;
};

struct init_report {
    // The first process, as this process's namespace numbers it.
    pid_t init;
    // Runs it could not start (no process to be had).
    int not_started;
    // How the last run ended, as waitpid tells it.
    int last_status;
};

class never_reaping_init {
  public:
    // Starts the namespace inside limit, whose first process runs the tool with args in cwd,
    // runs times, one after the other.
    never_reaping_init(const std::string& cwd, const std::vector<std::string>& args, int runs,
                       const process_limit& limit);
    ~never_reaping_init();
    never_reaping_init(const never_reaping_init&) = delete;
    never_reaping_init& operator=(const never_reaping_init&) = delete;
    // Waits until every run has ended; false when the first process ended instead.
    bool finished(init_report* report);
    // Ends the namespace and everything in it.
    void end();
    // The first process, as this process's namespace numbers it.
    pid_t init() const {
        return init_;
    }

  private:
    pid_t outer_ = -1;
    int report_ = -1;
    pid_t init_ = -1;
};

// How many children of a process are zombies.
int zombie_children_of(pid_t pid);
