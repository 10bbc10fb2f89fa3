// The Windows entry point: the command line as UTF-16, split by the C runtime's rules, never
// through the ANSI code page, whose best-fit mapping can turn one file name into another.
#include "common/wtf8.h"
#include "frontend/run.h"

#include <cwchar>
#include <windows.h>

namespace {

// Windows' longest command line, in UTF-16 units.
const std::size_t LONGEST_COMMAND_LINE = 32767;

char argument_text[WTF8_BYTES_PER_UNIT * LONGEST_COMMAND_LINE + LONGEST_COMMAND_LINE];
char* arguments[LONGEST_COMMAND_LINE + 1];

} // namespace

int wmain(int argc, wchar_t** argv) {
    std::size_t used = 0;
    int count = 0;
    for (; count < argc && count < static_cast<int>(LONGEST_COMMAND_LINE); ++count) {
        const std::size_t units = std::wcslen(argv[count]);
        if (used + WTF8_BYTES_PER_UNIT * units + 1 > sizeof argument_text)
            break;
        arguments[count] = argument_text + used;
        used += wtf8_from_utf16(argv[count], units, argument_text + used);
        argument_text[used++] = '\0';
    }
    arguments[count] = nullptr;
    const int status = run(count, arguments);
    // All is written and closed. Ending here skips ExitProcess's teardown: under wine that
    // runs after the server has been told the process ended, and a process still there half a
    // second later is killed (status 137), as a busy machine can make it.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    return status;
}
