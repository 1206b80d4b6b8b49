// Preloaded into a run by the benchmark (LD_PRELOAD) to split its wall time
// in three: start (from the harness starting the process to this library's
// constructor, which runs once the dynamic loader has mapped and relocated
// every library), the program's own run (constructor to destructor, which
// runs inside exit() after main has returned) and end (the destructor to the
// harness having the exit status: the kernel freeing the process, the harness
// reading its pipes).
//
// Each stamp is one line on standard error, "velvane-run-stamp begin|end NS",
// NS being CLOCK_MONOTONIC in nanoseconds, the clock the harness reads with
// time.clock_gettime_ns(time.CLOCK_MONOTONIC). Only C library calls, so the
// library pulls in nothing that would slow the start it measures.

#include <cstdio>
#include <ctime>

namespace {

void stamp(const char* what) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  dprintf(2, "velvane-run-stamp %s %lld\n", what, ns);
}

__attribute__((constructor)) void on_load() { stamp("begin"); }
__attribute__((destructor)) void on_unload() { stamp("end"); }

}  // namespace
