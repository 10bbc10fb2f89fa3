// The analysis as a WebAssembly module for the page: the same extract_version and
// format_version as the console tool, over a window the page fills from a file, and the check
// of the checksums an image carries.
#include "analysis/checksums.h"
#include "analysis/version.h"
#include "analysis/window.h"

namespace {

unsigned char window[IMAGE_WINDOW_SIZE];
char version_text[32];
// More of an image than the window holds, for its checksums.
unsigned char check_bytes[CHECK_MOST];
image_check last_check;

} // namespace

extern "C" {

// Where the page puts the first bytes of an image, zeros after its end, as the console's
// loading does.
[[clang::export_name("image_window")]] unsigned char* image_window() {
    return window;
}

[[clang::export_name("image_window_size")]] unsigned image_window_size() {
    return IMAGE_WINDOW_SIZE;
}

// The store count when a version was found (its text then at version_text()), else 0.
[[clang::export_name("examine_window")]] int examine_window() {
    const version_result result = extract_version(window, IMAGE_WINDOW_SIZE);
    if (!result.found)
        return 0;
    format_version(result.version_bytes, version_text);
    return result.store_count;
}

[[clang::export_name("version_text")]] const char* version_text_address() {
    return version_text;
}

// Where the page puts the first bytes of an image when its check needs more than the window.
[[clang::export_name("check_buffer")]] unsigned char* check_buffer() {
    return check_bytes;
}

[[clang::export_name("check_buffer_size")]] unsigned check_buffer_size() {
    return CHECK_MOST;
}

// The check of an image of `size` bytes whose first `available` bytes are in the window (from
// the window) or in the check buffer: its verdict (an image_verdict), with what its layout says
// of its size at check_expected() and, for VERDICT_NEEDS_MORE, the bytes it needs at
// check_needed(). A size is a double: exact to 2^53, which no file reaches.
[[clang::export_name("check_image")]] int check_image_export(unsigned available, double size,
                                                             int from_window) {
    const unsigned char* bytes = from_window != 0 ? window : check_bytes;
    const std::size_t room = from_window != 0 ? IMAGE_WINDOW_SIZE : CHECK_MOST;
    last_check =
        check_image(bytes, available < room ? available : room, static_cast<std::uint64_t>(size));
    return last_check.verdict;
}

[[clang::export_name("check_expected")]] double check_expected() {
    return static_cast<double>(last_check.expected);
}

[[clang::export_name("check_needed")]] unsigned check_needed() {
    return static_cast<unsigned>(last_check.needed);
}
}
