// While a run has children of its own (the lock helper, the change watcher), a signal that
// would end it (SIGINT, SIGTERM, SIGHUP) is noted rather than taken: the run ends its children
// and reaps them, and then ends by that very signal, so that nothing is left behind and the
// shell, xargs or timeout sees the status it expects.
#pragma once

// From now on, until take_ending_signals: the signals are noted (a signal ignored stays
// ignored).
void note_ending_signals();

// The signal noted meanwhile, or 0.
int ending_signal();

// Back to the signals' own actions; a signal noted meanwhile ends the run now, by itself.
void take_ending_signals();
