// Loading the image window from a file: the analysis's input, read by the run.
#pragma once

#include "analysis/window.h"

#include <cstddef>

// Clears window[0 .. capacity) and reads up to capacity bytes from the start of the file at
// path into it. Returns 1 when at least one byte was read and no read failed. On failure
// prints "<path>: Open File Error" or "<path>: Read File Error" and returns 0.
int load_image(const char* path, unsigned char* window, std::size_t capacity);
