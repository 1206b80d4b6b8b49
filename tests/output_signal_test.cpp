// A run ended by a signal at any moment leaves no name behind but the
// output's own: absent, the old file intact, or the complete new image.
// Whole runs are killed with SIGTERM and SIGKILL; the named temporary file
// that file systems without unnamed files need is reached in-process and
// ended with every signal whose default action ends the process.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "image_fixtures.h"
#include "output/encode_png.h"
#include "output/write_output.h"
#include "support/run_program.h"
#include "support/sanitized.h"

namespace {

std::string png_bytes(const RgbaRaster& image) {
  ByteSink sink;
  if (!encode_png(image, sink).ok() || !sink_flush(sink)) return "";
  return std::string(sink.memory.begin(), sink.memory.end());
}

bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string OLD_BYTES = "the old image, which a killed run must leave whole";

// Tries a run `tries` times, each ended by `signal_number` after a random
// delay within the run's usual length; every other try replaces an existing
// file when `replacing`. `start` begins a run and returns its process id;
// `wait` collects its exit status (128 + the signal when one ended it).
struct Tally {
  int killed = 0, finished = 0;
};

template <typename Start, typename Wait>
Tally kill_at_random(const std::string& out_dir, const std::string& out, const std::string& image, int signal_number,
                     bool replacing, int tries, double run_seconds, Start start, Wait wait) {
  std::mt19937 random(static_cast<unsigned>(signal_number) * 7919u + (replacing ? 1u : 0u));
  Tally tally;
  for (int attempt = 0; attempt < tries; ++attempt) {
    const bool existing = replacing && attempt % 2 == 1;
    if (existing) write_file(out, OLD_BYTES);
    else ::unlink(out.c_str());
    // Within the shortest run seen so far: a length measured while the
    // machine was busier would send most signals after the run has ended.
    std::uniform_real_distribution<double> moment(0.0, 1.1 * run_seconds);
    auto began = std::chrono::steady_clock::now();
    int pid = start();
    std::this_thread::sleep_for(std::chrono::duration<double>(moment(random)));
    ::kill(pid, signal_number);
    int status = wait(pid);
    if (status == 0) run_seconds = std::min(run_seconds, seconds_since(began));
    EXPECT_TRUE(status == 0 || status == 128 + signal_number) << attempt << ": status " << status;
    (status == 0 ? tally.finished : tally.killed) += 1;
    const std::string name = out.substr(out_dir.size() + 1);
    std::set<std::string> names = names_in(out_dir);
    if (exists(out)) {
      EXPECT_EQ(names, std::set<std::string>{name}) << attempt;
      std::string bytes = read_file(out);
      EXPECT_TRUE(bytes == image || (existing && bytes == OLD_BYTES))
          << attempt << ": " << bytes.size() << " bytes, status " << status;
      if (status == 0) {
        EXPECT_EQ(bytes, image) << attempt;
      }
    } else {
      EXPECT_FALSE(existing) << attempt << ": the old file is gone";
      EXPECT_EQ(names, std::set<std::string>{}) << attempt;
      EXPECT_NE(status, 0) << attempt;
    }
    if (::testing::Test::HasFailure()) break;
  }
  return tally;
}

class KilledRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    out_dir_ = dir_ + "/out";
    ASSERT_EQ(::mkdir(out_dir_.c_str(), 0755), 0);
    out_ = out_dir_ + "/o.png";
  }
  void TearDown() override { remove_tree(dir_); }
  std::string dir_, out_dir_, out_;
};

TEST_F(KilledRuns, WholeRunsKilledAtRandomLeaveNoOtherName) {
  // About 3 MP of noise: a 12 MB PNG to write. A sanitized program runs
  // several times slower: it gets 1 MP, so that the tries still take seconds,
  // not minutes.
  write_file(dir_ + "/base.png",
             png_bytes(SANITIZED ? fixtures::noise_raster(1024, 1024) : fixtures::noise_raster(2048, 1536)));
  write_file(dir_ + "/person.png", png_bytes(fixtures::noise_raster(16, 16)));
  const std::string request = R"({"op":"compose","base":)" + json_string(dir_ + "/base.png") + R"(,"person":)" +
                              json_string(dir_ + "/person.png") + R"(,"out":)" + json_string(out_) +
                              R"(,"box":{"x":0.1,"y":0.1,"w":0.01,"h":0.01}})";
  auto start = [&] { return start_velvane(request); };
  // The image a complete run writes, and how long a run takes.
  double run_seconds = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for_velvane(start()), 0);
    run_seconds = std::min(run_seconds, seconds_since(began));
  }
  const std::string image = read_file(out_);
  ASSERT_GT(image.size(), 4000000u);

  Tally term = kill_at_random(out_dir_, out_, image, SIGTERM, true, 50, run_seconds, start, wait_for_velvane);
  // SIGKILL cannot be held back: a replacing run has a moment between
  // linking its temporary name and renaming it over the old file. New files
  // get their name in one step and so never leave another.
  Tally kill = kill_at_random(out_dir_, out_, image, SIGKILL, false, 50, run_seconds, start, wait_for_velvane);
  EXPECT_GT(term.killed, 0);
  EXPECT_GT(kill.killed, 0);
  RecordProperty("sigterm_killed", term.killed);
  RecordProperty("sigkill_killed", kill.killed);
}

TEST_F(KilledRuns, TheNamedTemporaryFileGoesWithTheSignal) {
  const RgbaRaster canvas = fixtures::noise_raster(1536, 1024);
  // A child process writes through the named temporary file, as on a file
  // system without unnamed files.
  auto start = [&] {
    pid_t pid = ::fork();
    if (pid == 0) {
      // SIGQUIT, SIGXCPU and others dump core by default: none here.
      rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      bool ok = write_output_using(canvas, out_, TemporaryKind::Named).ok();
      ::_exit(ok ? 0 : 1);
    }
    return static_cast<int>(pid);
  };
  double run_seconds = 1e9;
  for (int i = 0; i < 2; ++i) {
    auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for_velvane(start()), 0);
    run_seconds = std::min(run_seconds, seconds_since(began));
  }
  const std::string image = read_file(out_);
  ASSERT_EQ(image, png_bytes(canvas));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    Tally tally = kill_at_random(out_dir_, out_, image, signal_number, true, 20, run_seconds, start, wait_for_velvane);
    EXPECT_GT(tally.killed, 0) << signal_number;
  }
  // What a CPU-time limit, a terminal, timers and other programs send; the
  // pipe signal while no pipe is written; a real-time signal.
  for (int signal_number : {SIGXCPU, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPIPE, SIGIO, SIGPWR,
                            SIGSYS, SIGTRAP, SIGSTKFLT, SIGRTMIN + 3, SIGRTMAX}) {
    Tally tally = kill_at_random(out_dir_, out_, image, signal_number, true, 8, run_seconds, start, wait_for_velvane);
    EXPECT_GT(tally.killed, 0) << signal_number;
  }

  // A signal the process ignores stays ignored, and the handler is gone
  // once the file has its name.
  std::signal(SIGHUP, SIG_IGN);
  ASSERT_TRUE(write_output_using(make_raster(4, 4), out_dir_ + "/small.png", TemporaryKind::Named).ok());
  struct sigaction action {};
  ::sigaction(SIGTERM, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  ::sigaction(SIGHUP, nullptr, &action);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  std::signal(SIGHUP, SIG_DFL);
}

}  // namespace
