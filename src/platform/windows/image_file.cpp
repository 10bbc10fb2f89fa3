#include "platform/platform.h"
#include "platform/windows/io.h"
#include "platform/windows/paths.h"

#include <windows.h>

image_read_outcome read_image_file(const char* path, unsigned char* buffer, std::size_t capacity,
                                   std::size_t* count) {
    const wchar_t* name = long_form(path);
    if (name == nullptr)
        return IMAGE_NOT_OPENED;
    const DWORD attributes = GetFileAttributesW(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return IMAGE_NOT_OPENED;
    HANDLE file =
        CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return IMAGE_NOT_OPENED;
    // A device (NUL, CON, a serial port) or a pipe is no image, and reading one could block.
    if (file_type(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return IMAGE_NOT_OPENED;
    }
    std::size_t total = 0;
    image_read_outcome outcome = IMAGE_READ;
    while (total < capacity) {
        const std::size_t left = capacity - total;
        const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
        DWORD got = 0;
        // The end of the file is a read of nothing; a failed read is an error wherever it
        // happens.
        if (!ReadFile(file, buffer + total, chunk, &got, nullptr)) {
            outcome = IMAGE_READ_FAILED;
            break;
        }
        if (got == 0)
            break;
        total += got;
    }
    CloseHandle(file);
    *count = total;
    return outcome;
}
