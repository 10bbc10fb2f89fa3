// GoogleTest's main, ended as the tool ends: under wine, ExitProcess's teardown runs after the
// server has been told the process ended, and a busy machine can make it late enough to be
// killed for it, which would turn a passing run into a failing status.
#include <gtest/gtest.h>

#include <cstdio>
#include <windows.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    std::fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
