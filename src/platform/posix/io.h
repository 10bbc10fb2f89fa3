// Small helpers the POSIX platform files share.
#pragma once

#include "platform/log_wait.h"

#include <cstddef>

// Milliseconds on a clock that only goes forward.
long long monotonic_ms();

// Writes all of bytes, going on after interruptions and short writes. On a descriptor that
// does not block, it waits for room for as long as wait allows, counting each write that
// takes bytes as progress; a null wait has no bound. 1 when all were written; 0 after an
// error, a write of nothing, or the end of the wait.
int write_all(int fd, const unsigned char* bytes, std::size_t count, log_wait* wait);

// Closes every descriptor but the three a child of the run needs: the ones the run was given (a
// pipe to a batch, a terminal) must not stay open in a child that outlives it.
void close_all_but(int a, int b, int c);
