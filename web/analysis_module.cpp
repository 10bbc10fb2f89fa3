// The analysis as a WebAssembly module for the page: the same extract_version and
// format_version as the console tool, over a window the page fills from a file.
#include "analysis/version.h"
#include "analysis/window.h"

namespace {

unsigned char window[IMAGE_WINDOW_SIZE];
char version_text[32];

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
}
