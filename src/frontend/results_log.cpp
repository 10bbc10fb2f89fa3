/*
 * Writes one results line per image to tolmarik.txt through the log_file calls. It uses
 * emit_whole_text so each line, CR LF included, reaches append_log_file in one call.
 */
#include "frontend/results_log.h"

#include "common/text.h"

namespace {

const char RESULTS_LOG_NAME[] = "tolmarik.txt";

void append_line(void* context, const unsigned char* bytes, std::size_t count) {
    append_log_file(static_cast<log_file*>(context), bytes, count);
}

// Each line leaves in a single append, however long the path, or not at all.
[[gnu::format(printf, 2, 3)]] void log_line(log_file* log, const char* format, ...) {
    // A null log makes every line a no-op. A line with no memory to format it whole is dropped,
    // since the return value is ignored.
    if (log == nullptr)
        return;
    std::va_list args;
    va_start(args, format);
    emit_whole_text(append_line, log, format, args);
    va_end(args);
}

} // namespace

log_file* open_results_log() {
    return open_log_file(RESULTS_LOG_NAME);
}

void log_found(log_file* log, const char* image_path, const char* version_text, int store_count) {
    log_line(log, "%s - %s [%d]\n", image_path, version_text, store_count);
}

void log_not_found(log_file* log, const char* image_path) {
    log_line(log, "%s - Not found\n", image_path);
}

void close_results_log(log_file* log) {
    close_log_file(log);
}
