// Standard input, output and error made valid before the daemon opens
// anything. Started with one of them closed (`dunecrawld >&-`), the daemon
// would be handed that number for the first file it opens, the control
// port, and its trace or error lines would go to the control board.
//
// Threads: standard_streams_open runs in the main thread, first thing,
// before any other thread exists. Shares no state.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// children inherit them too. When /dev/null cannot be opened the process
// exits with status 1 (after a line on standard error if it is open): run
// on, it would write its output to whatever it opened next.
void standard_streams_open();
