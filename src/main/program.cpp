#include "main/program.h"

#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "main/compose.h"
#include "protocol/failure.h"
#include "protocol/result.h"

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

}  // namespace

int run_program(ComposeRun run) {
  fill_missing_standard_descriptors();
  restore_default_sigpipe();
  // The driver turns running out of memory in any step into that step's
  // failure reason; this is the net for what is left (building the success
  // line), reported like a request that could not be taken in.
  try {
    run_compose(run);
  } catch (const std::bad_alloc&) {
    fail_and_exit(reason_text(Reason::StdinUnreadable));
  }
  return 0;
}
