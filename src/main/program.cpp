#include "main/program.h"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <exception>
#include <sys/mman.h>
#include <unistd.h>

#include "main/compose.h"

namespace {

// Puts /dev/null (or, without /dev, an empty memory file) on each of fds 0,
// 1 and 2 that is not open. Otherwise a file that the run opens later would
// get such a low number, and the result line could land in the output image.
// Standard input then reads as empty and a line written to a missing
// standard output vanishes, as they would with the descriptor closed.
void fill_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = open("/dev/null", O_RDWR);
    if (opened < 0) opened = memfd_create("velvane-null", 0);
    if (opened < 0) continue;
    if (opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// A parent may have ignored or blocked SIGPIPE. With the default action a
// result line written to a pipe without a reader ends the process by the
// signal, so the caller sees neither status 0 nor 1.
void restore_default_sigpipe() {
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
}

// std::terminate outside the steps of the run, where no step's reason
// applies. The runtime's own handler would print the exception's type to
// standard error and abort; here the process ends with status 1 and says
// nothing. The run's steps put their own handler in place while they run
// (compose.cpp), so a step that runs out of memory still gives its line.
[[noreturn]] void end_silently() { _exit(1); }

}  // namespace

int run_program(ComposeRun run) {
  std::set_terminate(end_silently);
  fill_missing_standard_descriptors();
  restore_default_sigpipe();
  // The driver turns running out of memory in any step into that step's
  // failure reason, and the result lines take no memory of their own.
  run_compose(run);
  return 0;
}
