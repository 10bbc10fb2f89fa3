// The log's lock left out, for measuring what it costs: every run appends without one.
#include "platform/posix/log_lock.h"

const off_t LOG_LOCK_BYTE = 0;

log_lock lock_log(int) {
    return {LOCK_UNSUPPORTED, {-1, -1, -1}};
}

void unlock_log(int, log_lock*) {}
