// What ThreadSanitizer is told to leave out of its reports on the daemon:
// only a known fault of a library, never one of ours.
//
// libmosquitto 2.0.11 unlocks a mutex it never locked when it handles a
// DISCONNECT from the broker (as a node of a cluster sends when it ends
// sessions). The daemon cannot keep the library from handling one, and a
// run of the tests under ThreadSanitizer would end the daemon there.
//
// Threads: read once by ThreadSanitizer's run-time at start; defined in
// every build, asked for only by that run-time. Shares no state.
// The name is the one ThreadSanitizer's run-time looks for.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" const char* __tsan_default_suppressions() { return "mutex:libmosquitto.so.1\n"; }
