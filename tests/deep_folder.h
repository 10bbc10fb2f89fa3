// A chain of nested folders whose path is longer than the system takes whole (PATH_MAX), with
// an image at the bottom. Made and removed one component at a time.
#pragma once

#include "support.h"

#include <string>

class deep_folder {
  public:
    // Folders of name_length-character names below base until the relative path of the image
    // at the bottom is at least length bytes long.
    deep_folder(const std::string& base, std::size_t length, const bytes& image,
                std::size_t name_length = 250);
    ~deep_folder();
    deep_folder(const deep_folder&) = delete;
    deep_folder& operator=(const deep_folder&) = delete;

    // The image's path relative to base.
    const std::string& image_path() const {
        return image_path_;
    }

  private:
    // A descriptor for the folder depth levels below base (0: base itself).
    int open_level(int depth) const;

    std::string base_;
    std::string name_;
    int depth_ = 0;
    std::string image_path_;
};
