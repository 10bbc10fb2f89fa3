// Small helpers the POSIX platform files share.
#pragma once

#include <cstddef>

// Milliseconds on a clock that only goes forward.
long long monotonic_ms();

// No bound on a wait.
constexpr long long NO_DEADLINE = -1;

// Writes all of bytes, going on after interruptions and short writes. On a descriptor that
// does not block, it waits for room until deadline_ms (monotonic_ms time, or NO_DEADLINE).
// 1 when all were written; 0 after an error, a write of nothing, or the deadline.
int write_all(int fd, const unsigned char* bytes, std::size_t count, long long deadline_ms);
