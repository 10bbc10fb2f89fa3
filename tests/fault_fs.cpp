/*
 * Mounts faultfs.py, a Python FUSE server, over a scratch backing folder, and takes it down again.
 * Unless it runs as root with /dev/fuse usable, the constructor sets why_not_ and returns with
 * mounted_ false. Otherwise it forks the server with its output sent to a log, then polls every 10
 * ms for up to 20 s until the mount point's device differs from its parent's. If the server exits
 * first, its log becomes why_not_. The destructor unmounts lazily, waits up to 5 s for the server
 * to end, and calls stop if it has not.
 */
#include "fault_fs.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const char PYTHON[] = "/usr/bin/python3";

// A stat failure on either path counts as not mounted.
bool is_mount_point(const std::string& path, const std::string& parent) {
    struct stat inside;
    struct stat outside;
    return stat(path.c_str(), &inside) == 0 && stat(parent.c_str(), &outside) == 0 &&
           inside.st_dev != outside.st_dev;
}

} // namespace

fault_fs::fault_fs(const std::vector<std::string>& options) {
    mount_point_ = mount_dir_ / "mnt";
    mkdir(mount_point_.c_str(), 0755);
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "mounting takes root and /dev/fuse";
        return;
    }
    // The progress file sits in its own scratch folder outside the mount, so reading it never goes
    // through the faults. The caller's options follow the fixed arguments.
    std::vector<std::string> words = {PYTHON,          TOLMARIK_SOURCE_DIR "/tests/faultfs.py",
                                      backing_.path(), mount_point_,
                                      "--progress",    progress_dir_ / "progress"};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string log_path = progress_dir_ / "faultfs.log";
    // argv and log_path are built before the fork, so the child only redirects its output and
    // calls execv; 127 is its exit status if execv fails.
    server_ = fork();
    if (server_ == 0) {
        const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (is_mount_point(mount_point_, mount_dir_.path())) {
            mounted_ = true;
            return;
        }
        int status = 0;
        if (waitpid(server_, &status, WNOHANG) == server_) {
            server_ = -1;
            std::ifstream log(log_path);
            std::string line;
            why_not_ = "faultfs.py ended:";
            while (std::getline(log, line))
                why_not_ += " " + line;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_not_ = "faultfs.py did not mount within 20 s";
}

fault_fs::~fault_fs() {
    if (mounted_)
        umount2(mount_point_.c_str(), MNT_DETACH);
    if (server_ > 0) {
        // Unmounted, it ends by itself; should it not, it is stopped.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(server_, nullptr, WNOHANG) == server_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
    }
}

void fault_fs::stop() {
    if (mounted_)
        umount2(mount_point_.c_str(), MNT_DETACH);
    // SIGKILL ends the server, so requests it holds fail, and waitpid reaps it. Setting server_ to
    // -1 keeps the destructor from waiting on it again.
    mounted_ = false;
    if (server_ > 0) {
        kill(server_, SIGKILL);
        waitpid(server_, nullptr, 0);
        server_ = -1;
    }
}

std::vector<std::string> fault_fs::progress() const {
    std::vector<std::string> lines;
    std::ifstream in(progress_dir_ / "progress");
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}
