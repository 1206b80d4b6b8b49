#pragma once
// Running build/velvane as callers do: a request on standard input, the
// result line and exit status back.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/sanitized.h"

struct ProgramRun {
  std::string out;   // everything written to standard output
  std::string err;   // everything written to standard error (must stay empty)
  int status = -1;   // exit status, or 128 + signal number when killed by a signal
  long peak_rss_kib = 0;  // the program's peak resident memory (ru_maxrss)
};

// Writes `input` to the program's standard input, closes it and waits.
ProgramRun run_velvane(const std::string& input, const std::vector<std::string>& args = {});

// How the program's standard streams are set up, for runs where they are not
// plain pipes. The program always starts with SIGPIPE ignored, as children of
// many callers do.
struct StreamSetup {
  bool stdin_closed = false;          // fd 0 not open at all (the input is not written)
  std::string stdin_file;             // when not empty: fd 0 is this file, opened for reading (the input is not written)
  bool stdout_closed = false;         // fd 1 not open at all
  bool stdout_reader_gone = false;    // fd 1 a pipe whose read end is already closed
  std::string stdout_file;            // when not empty: fd 1 is this file, opened for writing
  bool sigpipe_blocked = false;       // the program starts with SIGPIPE in its signal mask
  // Resource limits the program starts with (soft and hard), 0 for none:
  std::uint64_t file_size_limit = 0;      // RLIMIT_FSIZE, bytes (ulimit -f)
  std::uint64_t address_space_limit = 0;  // RLIMIT_AS, bytes (ulimit -v)
  std::uint64_t open_files_limit = 0;     // RLIMIT_NOFILE, descriptors (ulimit -n); with it only fds 0-2 stay open
  // Who the program runs as, set before it starts (the test must run as root
  // to change them); -1 keeps the test's own.
  int user = -1;                          // user id
  int group = -1;                         // group id; with it, `groups` are all its supplementary groups
  std::vector<unsigned> groups;
  int umask = -1;                         // the file mode creation mask
  // System calls that fail with the given errno instead of being made (a
  // seccomp filter the program starts with), e.g. {SYS_ftruncate, EIO}: the
  // file system's rare refusals, which no real one gives on demand.
  std::vector<std::pair<long, int>> failing_calls;
  // The program to run; empty for build/velvane. whole_raster_binary() is
  // the program with every request taken by the whole-raster run.
  std::string binary;
};

const std::string& whole_raster_binary();
ProgramRun run_velvane_with(const std::string& input, const StreamSetup& setup,
                            const std::vector<std::string>& args = {});

// A run left going while the test acts on it (signals): the input is written
// and closed at once, standard output and error go to /dev/null. Returns the
// process id; wait_for_velvane returns its exit status, or 128 + the signal
// number when a signal ended it. `binary` as in StreamSetup.
int start_velvane(const std::string& input, const std::string& binary = {});
int wait_for_velvane(int pid);

// A fresh empty directory for one test, removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string& path);

// The names in a directory, without "." and "..".
std::set<std::string> names_in(const std::string& dir);

// Whole-file helpers for fixtures.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// The JSON string for a path or text (quotes and backslashes escaped), for
// building requests in tests.
std::string json_string(const std::string& text);

// The expected failure line for a reason.
std::string failure_json(const std::string& reason);
