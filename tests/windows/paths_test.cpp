// The long-path form the Windows build opens an image by, for each kind of path: a drive, a
// share, the device namespace, and devices, which are never opened.
#include "platform/windows/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One path and the long form it must become.
struct path_case {
    const char* name;
    const char* path;
    const wchar_t* expected; // null: refused
};

void PrintTo(const path_case& c, std::ostream* os) {
    *os << c.name;
}

class LongForm : public testing::TestWithParam<path_case> {};

// long_form may refuse a path by returning null.
TEST_P(LongForm, IsWhatWindowsOpens) {
    const wchar_t* form = long_form(GetParam().path);
    if (GetParam().expected == nullptr) {
        // Guards against null so the failure message, the length of what came back, never builds a
        // wstring from a null pointer.
        EXPECT_EQ(form, nullptr) << std::wstring(form == nullptr ? L"" : form).size();
    } else {
        ASSERT_NE(form, nullptr);
        EXPECT_EQ(std::wstring(form), std::wstring(GetParam().expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LongForm,
    testing::Values(
        path_case{"drive", "C:\\dir\\fw.bin", L"\\\\?\\C:\\dir\\fw.bin"},
        path_case{"drive_with_dots", "C:\\dir\\..\\fw.bin", L"\\\\?\\C:\\fw.bin"},
        path_case{"share", "\\\\server\\share\\fw.bin", L"\\\\?\\UNC\\server\\share\\fw.bin"},
        path_case{"share_with_forward_slashes", "//server/share/dir/fw.bin",
                  L"\\\\?\\UNC\\server\\share\\dir\\fw.bin"},
        path_case{"already_long", "\\\\?\\C:\\dir\\fw.bin", L"\\\\?\\C:\\dir\\fw.bin"},
        path_case{"device_namespace_file", "\\\\.\\C:\\dir\\fw.bin", L"\\\\?\\C:\\dir\\fw.bin"},
        path_case{"device_namespace_share", "\\\\.\\UNC\\server\\share\\fw.bin",
                  L"\\\\?\\UNC\\server\\share\\fw.bin"},
        path_case{"serial_port", "\\\\.\\COM1", nullptr},
        path_case{"whole_drive", "\\\\.\\C:", nullptr}, path_case{"empty", "", nullptr}),
    [](const testing::TestParamInfo<path_case>& info) { return info.param.name; });

} // namespace
