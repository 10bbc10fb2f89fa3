// A change of the log (a line appended, or cut back off) is never left half done: while one is
// under way it holds this, and a console's Ctrl-C, Ctrl-Break or close, which ends the process
// from a thread of its own, waits until it is let go.
#pragma once

#include <windows.h>

void begin_log_change();
void end_log_change();

// The console control handler that waits so: it lets the event have its usual effect after.
BOOL WINAPI finish_log_change_first(DWORD event);
