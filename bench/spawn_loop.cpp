// Runs one program again and again, a new process per run, as a service
// starting one process per request does: the throughput benchmark's velvane
// slot. Standard input of every run is REQUEST_FILE, standard output and
// error go to /dev/null, and OUT is deleted before each run so that every run
// writes a new file. A small process of its own starts the runs, so that the
// start of each costs what it costs a service, not what forking the Python
// harness (all of its memory, one interpreter lock for all slots) would.
//
// Runs until SECONDS have passed since START_NS (CLOCK_MONOTONIC, the clock of
// Python's time.perf_counter and time.monotonic_ns) and at least MIN_RUNS runs
// are done, then prints "RUNS LAST_NS", LAST_NS the end of the last run.
// A run that exits other than 0 ends the loop: "failed STATUS" and exit 1.
//
// Usage: spawn_loop PROGRAM REQUEST_FILE OUT START_NS SECONDS MIN_RUNS

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

extern char** environ;

namespace {

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::printf("usage: spawn_loop PROGRAM REQUEST_FILE OUT START_NS SECONDS MIN_RUNS\n");
    return 2;
  }
  const char* program = argv[1];
  const char* request = argv[2];
  const char* out = argv[3];
  const long long start = std::atoll(argv[4]);
  const long long window = static_cast<long long>(std::atof(argv[5]) * 1e9);
  const long min_runs = std::atol(argv[6]);
  char* child_argv[] = {const_cast<char*>(program), nullptr};
  long runs = 0;
  long long last = 0;
  for (;;) {
    const long long now = now_ns();
    if (now - start >= window && runs >= min_runs) break;
    unlink(out);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, request, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int status = 0;
    const int failed = posix_spawn(&pid, program, &files, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&files);
    if (failed != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("failed %d\n", failed != 0 ? failed : status);
      return 1;
    }
    ++runs;
    last = now_ns();
  }
  std::printf("%ld %lld\n", runs, last);
  return 0;
}
