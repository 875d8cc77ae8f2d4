// ThreadSanitizer cannot see libpulse's own synchronisation (the library is
// not instrumented): its lazily created static mutexes are published with a
// compare-and-swap, so the first lock on the loop thread looks like a race
// with the allocation. Only that pattern is suppressed; races in our own
// callbacks still report.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
