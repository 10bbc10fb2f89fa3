// What the tool needs from the operating system. Each platform has a folder that implements
// all of it, posix/ or windows/, chosen by the build.
#pragma once

#include <cstddef>

// Process-wide setup, before anything is opened or written: standard descriptors that were
// closed are filled, so that no file we open can take their place.
void platform_init();

// Writes all of bytes to standard output, unbuffered. Errors are ignored: the exit status
// tells only whether the key wait was skipped.
void write_stdout(const unsigned char* bytes, std::size_t count);

enum image_read_outcome {
    // Missing, not a regular file, or not writable: nothing was read.
    IMAGE_NOT_OPENED,
    // The file opened but a read failed part-way (a failing medium): what was read is no
    // image to trust.
    IMAGE_READ_FAILED,
    // The file was read from its start to its end or to capacity, whichever came first.
    IMAGE_READ,
};

// Reads up to capacity bytes from the start of the regular file at path into buffer, with
// their number in *count. An image must be a file that may be written as well as read, as the
// tool has always required; where the system can tell that without opening it for writing
// (POSIX), it is opened for reading only, so that no file system copies it or reports it
// written. Nothing but a regular file is opened at all, so nothing can block or change on
// open. A path of any length is used whole.
image_read_outcome read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                                   std::size_t* count);

// The results log while it is open; each platform has its own record.
struct log_file;

// Opens or creates name for appending. A block device is never opened (a log line would
// overwrite it); a FIFO or a character device gets lines as a stream. Returns null, with the
// file untouched, when it cannot be opened. Nothing else happens to the file until the run
// has examined its image.
log_file* open_log_file(const char* name);
// Appends bytes at the end of the file in one write, so lines from concurrent runs never
// interleave; nothing that would end the process interrupts it. Runs take turns through a lock
// on the log that every build of the tool takes alike, waited for in the system's queue for as
// long as the log and its holder show signs of life (see log_wait.h); a run that gives up
// leaves the file untouched. Under the same lock, first, an end-of-file mark 0x1A that is a regular
// file's last byte is removed; nothing else in the file changes. The bytes land whole or not at
// all: a short write (full disk, size limit, a write of nothing) is cut back off.
void append_log_file(log_file* file, const unsigned char* bytes, std::size_t count);
// Removes the end-of-file mark, as above, when nothing was appended; then closes the file.
// Does nothing when file is null, like the other two.
void close_log_file(log_file* file);

// Returns after one key press on the console keyboard, consuming every byte or code of it and
// of any keys typed before; returns at once when there is no console keyboard.
void wait_for_key();
