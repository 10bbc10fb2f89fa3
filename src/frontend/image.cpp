#include "frontend/image.h"

#include "common/text.h"
#include "platform/platform.h"

#include <cstring>

int load_image(const char* path, unsigned char* window, std::size_t capacity) {
    // Bytes past the end of a short file are searched too, so they must not be left to chance.
    std::memset(window, 0, capacity);
    std::size_t count = 0;
    const image_read_outcome outcome = read_image_file(path, window, capacity, &count);
    if (outcome == IMAGE_NOT_OPENED) {
        print_text("%s: Open File Error\n", path);
        return 0;
    }
    // Part of an image is no image: a read that failed part-way must not give a version.
    if (outcome == IMAGE_READ_FAILED || count == 0) {
        print_text("%s: Read File Error\n", path);
        return 0;
    }
    return 1;
}
