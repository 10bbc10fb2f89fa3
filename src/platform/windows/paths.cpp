#include "platform/windows/paths.h"

#include "platform/windows/encoding.h"

#include <cstring>
#include <cwchar>

namespace {

// The longest path Windows handles, in UTF-16 units.
const DWORD LONGEST_PATH = 32767;
wchar_t full_path[LONGEST_PATH + 1];

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix != L'\0'; ++text, ++prefix)
        if (*text != *prefix)
            return false;
    return true;
}

// A path in the device namespace that names a file inside a file system: on a drive
// ("C:\dir\fw.bin"), a share ("UNC\server\share\fw.bin") or a volume
// ("Volume{...}\fw.bin"). Anything else there is a device ("COM1", "PhysicalDrive0", "C:").
bool names_a_file(const wchar_t* rest) {
    const wchar_t* after_root = nullptr;
    if (((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
        rest[1] == L':' && rest[2] == L'\\')
        after_root = rest + 3;
    else if (starts_with(rest, L"UNC\\"))
        after_root = rest + 4;
    else if (starts_with(rest, L"Volume{") && std::wcschr(rest, L'\\') != nullptr)
        after_root = std::wcschr(rest, L'\\') + 1;
    return after_root != nullptr && *after_root != L'\0';
}

} // namespace

// The image path as Windows' long-path form ("\\?\C:\..."), so that a path longer than
// MAX_PATH opens too. Null for a path Windows cannot have, and for a device ("\\.\COM1",
// "NUL"): no device is an image, and opening one can have effects.
const wchar_t* long_form(const char* path) {
    const wchar_t* wide = nullptr;
    const std::size_t units = wide_text(path, std::strlen(path), &wide);
    if (units == 0 || units > LONGEST_PATH)
        return nullptr;
    const wchar_t prefix[] = L"\\\\?\\";
    const wchar_t unc_prefix[] = L"\\\\?\\UNC";
    const DWORD room = LONGEST_PATH + 1 - 8;
    const DWORD length = GetFullPathNameW(wide, room, full_path + 8, nullptr);
    if (length == 0 || length >= room)
        return nullptr;
    // The full path starts 8 characters in, leaving room for a prefix in front.
    wchar_t* full = full_path + 8;
    if (full[0] == L'\\' && full[1] == L'\\') {
        if (full[2] == L'?')
            return full;
        if (full[2] == L'.') {
            // "\\.\C:\dir\fw.bin" is "\\?\C:\dir\fw.bin", once GetFullPathNameW has
            // resolved its "." and "..".
            if (full[3] != L'\\' || !names_a_file(full + 4))
                return nullptr;
            full[2] = L'?';
            return full;
        }
        // \\server\share\... becomes \\?\UNC\server\share\...
        full = full + 1 - 7;
        for (int i = 0; i < 7; ++i)
            full[i] = unc_prefix[i];
        return full;
    }
    full -= 4;
    for (int i = 0; i < 4; ++i)
        full[i] = prefix[i];
    return full;
}
