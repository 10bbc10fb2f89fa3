// Small helpers the POSIX platform files share.
#pragma once

#include <cstddef>

// Writes all of bytes, going on after interruptions and short writes. 1 when all were written.
int write_all(int fd, const unsigned char* bytes, std::size_t count);
