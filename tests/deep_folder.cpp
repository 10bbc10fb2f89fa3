/*
 * Builds and removes a chain of folders whose relative path is too long to hand to the system
 * whole, working only through directory descriptors. The constructor goes down one level at a time
 * with mkdirat and openat, adding name_ and a slash to image_path_ until it is long enough, then
 * writes the image at the bottom. open_level repeats that descent from base_, and the destructor
 * uses it to remove the image and then each folder, deepest first.
 */
#include "deep_folder.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char IMAGE_NAME[] = "image.bin";
}

deep_folder::deep_folder(const std::string& base, std::size_t length, const bytes& image,
                         std::size_t name_length)
    : base_(base), name_(name_length, 'n') {
    int folder = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // With 250-character names and a length of 4096, each level adds 251 bytes: 16 levels make
    // 4016 and 17 make 4267, so depth_ ends at 17.
    while (image_path_.size() < length) {
        if (folder < 0 || mkdirat(folder, name_.c_str(), 0755) != 0)
            throw std::runtime_error("cannot make a deep folder");
        const int next = openat(folder, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
        image_path_ += name_ + "/";
        ++depth_;
    }
    image_path_ += IMAGE_NAME;
    const int fd = openat(folder, IMAGE_NAME, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    close(folder);
    const bool written =
        fd >= 0 && write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        throw std::runtime_error("cannot write the deep image");
}

int deep_folder::open_level(int depth) const {
    int folder = open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && folder >= 0; ++level) {
        const int next = openat(folder, name_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(folder);
        folder = next;
    }
    return folder;
}

// From the bottom up, so that no more than one descriptor is open at a time.
deep_folder::~deep_folder() {
    for (int depth = depth_; depth >= 0; --depth) {
        const int folder = open_level(depth);
        if (folder < 0)
            continue;
        if (depth == depth_)
            unlinkat(folder, IMAGE_NAME, 0);
        else
            unlinkat(folder, name_.c_str(), AT_REMOVEDIR);
        close(folder);
    }
}
