// The image window: the start of a firmware image, the only part that is ever examined.
#pragma once

#include <cstddef>

constexpr std::size_t IMAGE_WINDOW_SIZE = 65536;
