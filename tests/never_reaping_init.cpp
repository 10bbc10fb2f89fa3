/*
 * Runs a tool a set number of times inside a new PID namespace whose first process waits only for
 * the runs it started, all within a pids cgroup. The constructor forks an outer process that
 * blocks on a pipe until the parent has moved it into the limit; it then unshares the PID
 * namespace and forks the first process. The first process's number and, later, its counts both
 * come back through one pipe. finished reads the counts, and end kills the namespace and reaps the
 * outer process.
 */
#include "never_reaping_init.h"

#include "lock_holder.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

} // namespace

process_limit::process_limit(int most) {
    // Each limit made in one process gets its own name, e.g. the second in process 4242 is
    // "tolmarik-test-4242-1".
    static int made_here = 0;
    const std::string name =
        "tolmarik-test-" + std::to_string(getpid()) + "-" + std::to_string(made_here++);
    // cgroup v1's pids hierarchy, or v2's, where the pids controller is on.
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        const std::string path = root + "/" + name;
        // Without root or without this hierarchy, mkdir fails and the next root is tried.
        if (mkdir(path.c_str(), 0755) != 0)
            continue;
        struct stat status;
        // pids.max exists only where the pids controller is on; otherwise the new directory is
        // removed again.
        if (stat((path + "/pids.max").c_str(), &status) == 0 &&
            write_text(path + "/pids.max", std::to_string(most))) {
            path_ = path;
            return;
        }
        rmdir(path.c_str());
    }
    why_not_ = "no pids cgroup to be made here (needs root and the pids controller)";
}

// rmdir fails with EBUSY while members remain, so it is retried every 10 ms, up to 500 times
// (about 5 s).
process_limit::~process_limit() {
    // Empty once its processes have ended, which may take the kernel a moment.
    for (int i = 0; i < 500 && made() && rmdir(path_.c_str()) != 0 && errno == EBUSY; ++i)
        usleep(10000);
}

bool process_limit::add(pid_t pid) const {
    return write_text(path_ + "/cgroup.procs", std::to_string(pid));
}

namespace {

// In the child: only system calls, since the test process may have threads.
[[noreturn]] void first_process(int report, tool_invocation& tool, int runs) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // counts is written to the report pipe as one block, so the parent reads both values in one
    // read.
    int counts[2] = {0, 0}; // runs not started, the last run's status
    for (int i = 0; i < runs; ++i) {
        const pid_t run = fork();
        if (run == 0)
            tool.exec();
        if (run < 0) {
            ++counts[0];
            continue;
        }
        // Waiting on this run's pid alone leaves any orphan reparented here unreaped, as a zombie;
        // an EINTR retries the wait.
        while (waitpid(run, &counts[1], 0) < 0 && errno == EINTR) {
        }
    }
    if (write(report, counts, sizeof counts) != sizeof counts)
        _exit(125);
    // It never exits, since its end would end the namespace and reparent what is left.
    for (;;)
        pause();
}

} // namespace

never_reaping_init::never_reaping_init(const std::string& cwd, const std::vector<std::string>& args,
                                       int runs, const process_limit& limit) {
    int report[2];
    int go[2];
    if (pipe(report) != 0 || pipe(go) != 0)
        throw std::runtime_error("pipe failed");
    tool_invocation tool(args);
    outer_ = fork();
    if (outer_ == 0) {
        close(report[0]);
        close(go[1]);
        char ready;
        // read returns 0 only once the parent closes go[1], which it does after adding this
        // process to the limit. That way every later fork is counted by the limit.
        if (read(go[0], &ready, 1) != 0 || chdir(cwd.c_str()) != 0)
            _exit(125);
        // Whatever is left when the namespace ends comes back here, to be reaped.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Only children forked after this call are in the new namespace; the first one is its
        // process 1.
        if (unshare(CLONE_NEWPID) != 0)
            _exit(125);
        const pid_t init = fork();
        if (init == 0)
            first_process(report[1], tool, runs);
        if (init < 0 || write(report[1], &init, sizeof init) != sizeof init)
            _exit(125);
        // This loop reaps every child, including the namespace's orphans, until none are left.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        _exit(0);
    }
    close(report[1]);
    close(go[0]);
    report_ = report[0];
    if (!limit.add(outer_)) {
        end();
        close(go[1]);
        throw std::runtime_error("cannot move a process into the limit");
    }
    close(go[1]);
    // init_ stays -1 if the outer process ended before it could send the first process's number.
    if (read(report_, &init_, sizeof init_) != sizeof init_)
        init_ = -1;
}

never_reaping_init::~never_reaping_init() {
    end();
}

bool never_reaping_init::finished(init_report* report) {
    int counts[2] = {0, 0};
    if (init_ <= 0 || read(report_, counts, sizeof counts) != sizeof counts)
        return false;
    *report = {init_, counts[0], counts[1]};
    return true;
}

void never_reaping_init::end() {
    if (outer_ <= 0)
        return;
    // The namespace ends with its first process; its orphans go back to the outer one, which
    // reaps them all and ends.
    kill(init_ > 0 ? init_ : outer_, SIGKILL);
    waitpid(outer_, nullptr, 0);
    if (report_ >= 0)
        close(report_);
    outer_ = -1;
    report_ = -1;
}

int zombie_children_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    int zombies = 0;
    pid_t child;
    while (in >> child)
        zombies += process_state(child) == 'Z' ? 1 : 0;
    return zombies;
}
