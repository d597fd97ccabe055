// Debian's ngtcp2 0.12 loses stream frames that a resend under load splits or merges (its issue 1244, fixed in
// 1.6). Test executables whose tests put many connections through loss and load link this in: those leaks are
// the library's own, and LeakSanitizer still reports every other leak of theirs. tr-net's own tests keep
// reporting them.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): LeakSanitizer's hook
extern "C" const char* __lsan_default_suppressions() { return "leak:libngtcp2.so\n"; }
