// Under any limit of memory the program prints nothing to standard error and
// ends with one result line and status 0 or 1: a few requests run under
// every address-space and data limit from where the program can barely start
// up to where it runs through, in steps of a page over the first megabytes
// (where the runtime, the request buffer and the exception machinery each
// find no room in turn) and coarser above. Below the first step the dynamic
// loader cannot map the libraries and reports that itself (status 127); the
// program has not started, and such runs are only allowed there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "pipeline/decode/load.h"
#include "support/run_program.h"

extern char** environ;

namespace {

constexpr std::uint64_t KIB = 1024, MIB = 1024 * KIB;

struct LimitedRun {
  std::uint64_t limit = 0;
  std::string out, err;
  int status = -1;  // exit status, or 128 + signal number
};

// The whole of a memory file.
std::string contents(int fd) {
  std::string bytes;
  char buffer[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

// How memory is taken from a run: a resource limit of `limit` bytes, or the
// allocation numbered `limit` refused by the preloaded failing allocator
// (tests/failing_malloc), with every later one or alone.
enum class Squeeze { AddressSpace, Data, RefuseFrom, RefuseOnly, RefuseFromWithoutPool };

// Runs the program once per limit, eight at a time, into `runs`. Run i gets
// `input(i)` on standard input, from a pipe or from a regular file; standard
// output and error are memory files, read once it has ended.
void run_under_limits(Squeeze squeeze, const std::vector<std::uint64_t>& limits,
                      const std::function<std::string(std::size_t)>& input, bool from_file, const std::string& dir,
                      std::vector<LimitedRun>& runs) {
  constexpr std::size_t AT_ONCE = 8;
  runs.assign(limits.size(), LimitedRun{});
  struct Running {
    std::size_t index;
    int out, err;
  };
  std::map<pid_t, Running> running;
  char* argv[] = {const_cast<char*>(VELVANE_BINARY), nullptr};
  auto collect_one = [&] {
    int status = 0;
    pid_t pid = waitpid(-1, &status, 0);
    ASSERT_GT(pid, 0);
    Running r = running.at(pid);
    running.erase(pid);
    LimitedRun& run = runs[r.index];
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = contents(r.out);
    run.err = contents(r.err);
    close(r.out);
    close(r.err);
  };
  for (std::size_t i = 0; i < limits.size(); ++i) {
    while (running.size() >= AT_ONCE) collect_one();
    runs[i].limit = limits[i];
    std::string request = input(i);
    int in = -1, feed = -1;
    if (from_file) {
      std::string path = dir + "/request-" + std::to_string(i) + ".json";
      write_file(path, request);
      in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      unlink(path.c_str());
    } else {
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
      // A request is far smaller than the pipe's buffer: written before the start.
      ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
      in = fds[0], feed = fds[1];
    }
    ASSERT_GE(in, 0);
    int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
    ASSERT_TRUE(out >= 0 && err >= 0);
    const bool refusing = squeeze != Squeeze::AddressSpace && squeeze != Squeeze::Data;
    std::vector<std::string> env_texts;
    for (char** e = environ; *e != nullptr; ++e) env_texts.push_back(*e);
#ifdef FAILING_MALLOC
    if (refusing) {
      env_texts.push_back("LD_PRELOAD=" FAILING_MALLOC);
      env_texts.push_back("VELVANE_FAIL_ALLOCATION=" + std::to_string(limits[i]));
      if (squeeze == Squeeze::RefuseOnly) env_texts.push_back("VELVANE_FAIL_ALLOCATION_ONLY=1");
      if (squeeze == Squeeze::RefuseFromWithoutPool) env_texts.push_back("VELVANE_FAIL_ALLOCATION_FROM_SIZE=65537");
    }
#endif
    std::vector<char*> envp;
    for (std::string& e : env_texts) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int resource = squeeze == Squeeze::AddressSpace ? RLIMIT_AS : RLIMIT_DATA;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      rlimit limit{limits[i], limits[i]};
      if (!refusing && setrlimit(resource, &limit) != 0) _exit(126);
      execve(VELVANE_BINARY, argv, envp.data());
      _exit(126);
    }
    close(in);
    if (feed >= 0) close(feed);
    running[pid] = {i, out, err};
  }
  while (!running.empty()) collect_one();
}

// Limits from `from` to `to` (exclusive) in steps of `step`.
void add_limits(std::vector<std::uint64_t>& limits, std::uint64_t from, std::uint64_t to, std::uint64_t step) {
  for (std::uint64_t limit = from; limit < to; limit += step) limits.push_back(limit);
}

// A run that ended before the program's first instruction: the kernel could
// not set up the process (SIGSEGV, nothing written) or the dynamic loader
// could not map the libraries or the first thread's storage (status 127,
// with the loader's own message).
bool did_not_start(const LimitedRun& run) {
  if (!run.out.empty()) return false;
  if (run.status == 128 + SIGSEGV) return run.err.empty();
  return run.status == 127 && (run.err.find("error while loading shared libraries") != std::string::npos ||
                               run.err.find("cannot allocate TLS data structures") != std::string::npos);
}

std::string success_json(const std::string& out) {
  return "{\"engine\":\"velvane/0.1.0\",\"height\":12,\"ok\":true,\"out\":" + json_string(out) + ",\"width\":16}\n";
}

// The lines that running out of memory gives, step by step.
const std::set<std::string> MEMORY_LINES = {
    failure_json("无法读取 stdin"),
    failure_json("底图读取失败: Memory limit exceeded"),
    failure_json("人物图读取失败: Memory limit exceeded"),
    failure_json("保存输出失败: Memory limit exceeded"),
};

class MemoryLimitSweep : public testing::Test {
 protected:
  void SetUp() override {
    if (SANITIZED) GTEST_SKIP() << "memory limits do not work with AddressSanitizer";
  }

  struct Request {
    const char* what;
    std::function<std::string(const std::string& out)> text;
    std::string line;  // what the run gives with memory enough; for a success, "" (the line names its out)
  };

  fixtures::TempDir dir;
  std::string base = dir.file("base.png", png(16, 12, {10, 200, 30, 255}));
  std::string person = dir.file("person.png", png(4, 4, {200, 10, 30, 255}));

  static fixtures::Bytes png(std::uint32_t width, std::uint32_t height, std::vector<std::uint16_t> rgba) {
    fixtures::PngImage img;
    img.width = width, img.height = height;
    for (std::uint32_t i = 0; i < width * height; ++i) img.samples.insert(img.samples.end(), rgba.begin(), rgba.end());
    return fixtures::make_png(img);
  }

  std::string compose(const std::string& base_path, const std::string& out) const {
    return "{\"op\":\"compose\",\"base\":" + json_string(base_path) + ",\"person\":" + json_string(person) +
           ",\"out\":" + json_string(out) + ",\"box\":{\"x\":0.25,\"y\":0.25,\"w\":0.5,\"h\":0.5}}";
  }

  std::vector<Request> requests() const {
    return {
        {"a compose that succeeds", [this](const std::string& out) { return compose(base, out); }, ""},
        {"bad JSON", [](const std::string&) { return std::string("{\"op\":"); },
         failure_json("JSON 解析失败: EOF while parsing a value at line 1 column 6")},
        {"a base that is missing", [this](const std::string& out) { return compose(dir.path + "/none.png", out); },
         failure_json("底图读取失败: No such file or directory (os error 2)")},
    };
  }

  // Every request under every limit, with standard input from a pipe and from
  // a file (the request buffer is 64 KiB for one, the file's size for the
  // other). Runs below `loader_floor` may be ones the dynamic loader could
  // not start; every other run gives stderr nothing, status 0 or 1 and one
  // line: the request's own, or the memory line of the step it ran out in.
  // Each request must meet both the read's memory line and its own line
  // somewhere in the sweep (the compose its success line unless
  // `compose_gets_through` is false), or the limits no longer cover the
  // narrow window. `loader_floor` bounds where the program first runs.
  void sweep(Squeeze squeeze, const std::vector<std::uint64_t>& limits, std::uint64_t loader_floor,
             bool compose_gets_through = true) {
    for (const Request& request : requests()) {
      for (bool from_file : {false, true}) {
        SCOPED_TRACE(std::string(request.what) + (from_file ? ", from a file" : ", from a pipe"));
        auto out_of = [&](std::size_t i) { return dir.path + "/out-" + std::to_string(i) + ".png"; };
        std::vector<LimitedRun> runs;
        run_under_limits(squeeze, limits, [&](std::size_t i) { return request.text(out_of(i)); }, from_file,
                         dir.path, runs);
        if (HasFatalFailure()) return;
        std::uint64_t lowest_started = UINT64_MAX;
        for (const LimitedRun& run : runs)
          if (!did_not_start(run)) lowest_started = std::min(lowest_started, run.limit);
        EXPECT_LT(lowest_started, loader_floor);
        std::set<std::string> seen;
        for (std::size_t i = 0; i < runs.size(); ++i) {
          const LimitedRun& run = runs[i];
          SCOPED_TRACE("limit " + std::to_string(run.limit / KIB) + " KiB");
          if (did_not_start(run)) {
            // Only below every limit under which the program ran.
            EXPECT_LT(run.limit, lowest_started) << run.err;
            continue;
          }
          EXPECT_EQ(run.err, "");
          std::string own = request.line.empty() ? success_json(out_of(i)) : request.line;
          if (run.status == 0) {
            EXPECT_TRUE(request.line.empty());
            EXPECT_EQ(run.out, own);
            EXPECT_EQ(fixtures::failure_of(out_of(i)), "(loaded)");
          } else {
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_TRUE(run.out == own || MEMORY_LINES.count(run.out)) << run.out;
          }
          seen.insert(run.out == own ? "own" : run.out);
          unlink(out_of(i).c_str());
        }
        if (compose_gets_through || !request.line.empty()) {
          EXPECT_TRUE(seen.count("own"));
        }
        EXPECT_TRUE(seen.count(failure_json("无法读取 stdin")));
      }
    }
  }
};

}  // namespace

// RLIMIT_AS (ulimit -v): the libraries alone take about 5 MiB of address
// space; a page at a time from 1 MiB to 12 MiB, then 256 KiB at a time to
// 64 MiB.
TEST_F(MemoryLimitSweep, AddressSpace) {
  std::vector<std::uint64_t> limits;
  add_limits(limits, 1 * MIB, 12 * MIB, 4 * KIB);
  add_limits(limits, 12 * MIB, 64 * MIB, 256 * KIB);
  sweep(Squeeze::AddressSpace, limits, 8 * MIB);
}

// RLIMIT_DATA (ulimit -d), which counts the private writable mappings: the
// same from nothing, a page at a time to 2 MiB, then 256 KiB at a time.
TEST_F(MemoryLimitSweep, Data) {
  std::vector<std::uint64_t> limits;
  add_limits(limits, 0, 2 * MIB, 4 * KIB);
  add_limits(limits, 2 * MIB, 64 * MIB, 256 * KIB);
  sweep(Squeeze::Data, limits, 512 * KIB);
}

// The allocator refusing the n-th call and every later one, the n-th alone,
// and the n-th and later with the runtime's emergency pool refused too (with
// it, an exception for running out of memory cannot be made at all, and the
// run ends through std::terminate), for n from 0 to past the last call of a
// run (a small compose makes fewer than 150). Every call a run makes fails
// once in each of the three ways.
TEST_F(MemoryLimitSweep, EveryAllocationRefused) {
#ifndef FAILING_MALLOC
  GTEST_SKIP() << "the failing allocator is not built with the sanitizers";
#else
  std::vector<std::uint64_t> calls;
  add_limits(calls, 0, 200, 1);
  sweep(Squeeze::RefuseFrom, calls, 1);
  sweep(Squeeze::RefuseOnly, calls, 1);
  // Writing a PNG takes blocks larger than the pool: no compose gets through.
  sweep(Squeeze::RefuseFromWithoutPool, calls, 1, false);
#endif
}
