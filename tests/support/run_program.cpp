#include "support/run_program.h"

#include <cerrno>
#include <cstddef>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// With VELVANE_RESULT_LOG naming a file, the exit status and standard output
// of every run whose output is collected are appended to it as one record, "<status> <byte count>\n" and the
// bytes, for tests/docs/validate_schemas.py to check against the JSON schemas.
// One write on an O_APPEND descriptor, so test programs running side by side
// do not interleave their records.
void log_result(const ProgramRun& run) {
  const char* path = std::getenv("VELVANE_RESULT_LOG");
  if (path == nullptr || *path == '\0') return;
  std::string record = std::to_string(run.status) + " " + std::to_string(run.out.size()) + "\n" + run.out;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) abort();
  close(fd);
}

}  // namespace

namespace {

// The program as another user can start it. The build tree may lie below a
// directory only its owner can enter (a checkout in a mkdtemp directory, say),
// so runs as another user start a copy in a directory of its own that every
// user may enter, made once per test program and removed at its exit.
const std::string& binary_for_other_users(const std::string& binary) {
  static const std::string dir = [] {
    std::string made = make_temp_dir();
    if (chmod(made.c_str(), 0755) != 0) abort();
    static const std::string removed_at_exit = made;
    std::atexit([] { remove_tree(removed_at_exit); });
    return made;
  }();
  static std::map<std::string, std::string> copies;
  auto [it, added] = copies.emplace(binary, "");
  if (added) {
    it->second = dir + "/" + std::to_string(copies.size()) + "-" + std::filesystem::path(binary).filename().string();
    std::filesystem::copy_file(binary, it->second);
    if (chmod(it->second.c_str(), 0755) != 0) abort();
  }
  return it->second;
}

}  // namespace

const std::string& whole_raster_binary() {
  static const std::string path = VELVANE_WHOLE_RASTER_BINARY;
  return path;
}

ProgramRun run_velvane(const std::string& input, const std::vector<std::string>& args) {
  return run_velvane_with(input, StreamSetup{}, args);
}

ProgramRun run_velvane_with(const std::string& input, const StreamSetup& setup, const std::vector<std::string>& args) {
  // Ignored before the spawn, so the child inherits the ignored SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) abort();
  int in_file = -1;
  if (!setup.stdin_file.empty()) {
    in_file = open(setup.stdin_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_file < 0) abort();
  }
  int out_file = -1;
  if (!setup.stdout_file.empty()) {
    out_file = open(setup.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) abort();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.stdin_closed) posix_spawn_file_actions_addclose(&actions, 0);
  else posix_spawn_file_actions_adddup2(&actions, in_file >= 0 ? in_file : in_pipe[0], 0);
  if (setup.stdout_closed) posix_spawn_file_actions_addclose(&actions, 1);
  else posix_spawn_file_actions_adddup2(&actions, out_file >= 0 ? out_file : out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (setup.sigpipe_blocked) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  const std::string program = setup.binary.empty() ? std::string(VELVANE_BINARY) : setup.binary;
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool as_other = setup.user != -1 || setup.group != -1 || setup.umask != -1;
  const char* binary = setup.user != -1 ? binary_for_other_users(program).c_str() : program.c_str();
  std::vector<gid_t> groups(setup.groups.begin(), setup.groups.end());
  // The filter is made before fork: the child only installs it. Other
  // architectures than the one built for, and every other call, pass.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const auto& [call, error] : setup.failing_calls) {
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter_program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (setup.file_size_limit == 0 && setup.address_space_limit == 0 && setup.open_files_limit == 0 && !as_other && setup.failing_calls.empty()) {
    if (posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) abort();
  } else {
    // posix_spawn cannot set limits for the child alone: the same setup by
    // hand, with only async-signal-safe calls between fork and exec.
    pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      if (setup.stdin_closed) close(0);
      else dup2(in_file >= 0 ? in_file : in_pipe[0], 0);
      if (setup.stdout_closed) close(1);
      else dup2(out_file >= 0 ? out_file : out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      if (setup.sigpipe_blocked) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGPIPE);
        sigprocmask(SIG_BLOCK, &mask, nullptr);
      }
      if (setup.file_size_limit != 0) {
        rlimit limit{setup.file_size_limit, setup.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
      }
      if (setup.address_space_limit != 0) {
        rlimit limit{setup.address_space_limit, setup.address_space_limit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
      }
      if (setup.open_files_limit != 0) {
        // Only the standard three open, whatever the test's caller left
        // without close-on-exec: the limit is then the program's own.
        close_range(3, ~0u, 0);
        rlimit limit{setup.open_files_limit, setup.open_files_limit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
      }
      if (setup.umask != -1) umask(static_cast<mode_t>(setup.umask));
      if (setup.group != -1 &&
          (setgroups(groups.size(), groups.data()) != 0 || setgid(static_cast<gid_t>(setup.group)) != 0))
        _exit(127);
      if (setup.user != -1 && setuid(static_cast<uid_t>(setup.user)) != 0) _exit(127);
      if (!setup.failing_calls.empty() &&
          (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter_program, 0, 0) != 0))
        _exit(127);
      execve(binary, argv.data(), environ);
      _exit(127);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (out_file >= 0) close(out_file);
  if (in_file >= 0) close(in_file);

  // Feed stdin and drain both outputs together, so no side blocks the other.
  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty() || setup.stdin_closed || in_file >= 0) { close(in_fd); in_fd = -1; }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Without a reader (or with fd 1 elsewhere) nothing is collected from stdout.
  if (setup.stdout_closed || setup.stdout_reader_gone || out_file >= 0) { close(out_fd); out_fd = -1; }
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      abort();
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, std::min<std::size_t>(65536, input.size() - written));
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) { close(in_fd); in_fd = -1; }
      } else {
        char buf[65536];
        ssize_t r = read(fds[i].fd, buf, sizeof buf);
        std::string& target = fds[i].fd == out_fd ? run.out : run.err;
        if (r > 0) {
          target.append(buf, static_cast<std::size_t>(r));
        } else {
          close(fds[i].fd);
          (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
        }
      }
    }
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peak_rss_kib = usage.ru_maxrss;
  if (!(setup.stdout_closed || setup.stdout_reader_gone || out_file >= 0)) log_result(run);
  return run;
}

int start_velvane(const std::string& input, const std::string& binary) {
  const std::string program = binary.empty() ? std::string(VELVANE_BINARY) : binary;
  int in_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) abort();
  // A request fits in the pipe's buffer: written before the program starts.
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) abort();
    done += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  return pid;
}

int wait_for_velvane(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velvane-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.insert(entry->d_name);
    ::closedir(d);
  }
  return names;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string json_string(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') s += '\\';
    s += c;
  }
  return s + "\"";
}

std::string failure_json(const std::string& reason) { return "{\"ok\":false,\"reason\":" + json_string(reason) + "}\n"; }
