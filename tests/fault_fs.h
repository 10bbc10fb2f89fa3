// A file system with faults (tests/faultfs.py on FUSE), mounted for one test over a folder of
// its own: a failing medium, a slow share, writes of nothing.
#pragma once

#include "support.h"

#include <memory>
#include <string>
#include <vector>

class fault_fs {
  public:
    // options are faultfs.py's own ("--read-error-from", "4096", ...). Progress lines go to
    // a file outside the mount.
    explicit fault_fs(const std::vector<std::string>& options);
    ~fault_fs();
    // Unmounts and ends the server at once: a request it holds (a pause) fails, and the
    // processes waiting in it go on. The destructor does it too.
    void stop();
    fault_fs(const fault_fs&) = delete;
    fault_fs& operator=(const fault_fs&) = delete;

    // False, with the reason, where FUSE is not to be had (no /dev/fuse, no python3-fusepy,
    // not root). A test then skips, or fails where root's cases are required.
    bool mounted() const {
        return mounted_;
    }
    const std::string& why_not() const {
        return why_not_;
    }

    const std::string& path() const {
        return mount_point_;
    }
    std::string operator/(const std::string& name) const {
        return mount_point_ + "/" + name;
    }
    // The same file in the folder under the mount, reached without faults.
    std::string backing(const std::string& name) const {
        return backing_.path() + "/" + name;
    }
    // Lines faultfs.py has reported so far ("read OFFSET SIZE PATH", "write OFFSET SIZE
    // PATH", PATH from the mount's root: "/tolmarik.txt").
    std::vector<std::string> progress() const;

  private:
    scratch_dir backing_;
    scratch_dir mount_dir_;
    scratch_dir progress_dir_;
    std::string mount_point_;
    pid_t server_ = -1;
    bool mounted_ = false;
    std::string why_not_;
};

// Skips the running test when fs is not mounted, or fails it where root's cases are required.
#define SKIP_WITHOUT_FUSE(fs)                                                                      \
    SKIP_UNLESS_ROOT_COULD((fs).mounted(), "a FUSE file system: " + (fs).why_not())

// A folder for the runs of a test that tries a log on the local disk and on a share: a scratch
// folder, or a FUSE share with faults.
class log_folder {
  public:
    log_folder(bool on_a_share, const std::vector<std::string>& faults = {})
        : share_(on_a_share ? std::make_unique<fault_fs>(faults) : nullptr) {}
    bool ready() const {
        return !share_ || share_->mounted();
    }
    std::string why_not() const {
        return share_ ? share_->why_not() : "";
    }
    // Where the runs run.
    const std::string& path() const {
        return share_ ? share_->path() : local_.path();
    }
    // A file there, as the test reaches it without faults.
    std::string backing(const std::string& name) const {
        return share_ ? share_->backing(name) : local_ / name;
    }

  private:
    scratch_dir local_;
    std::unique_ptr<fault_fs> share_;
};

#define SKIP_WITHOUT_LOG_FOLDER(folder)                                                            \
    SKIP_UNLESS_ROOT_COULD((folder).ready(), "a FUSE file system: " + (folder).why_not())
