// Writing the output file: directory creation, the format by extension, the
// failure texts, and that a failed run leaves nothing half-written behind.

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "image_fixtures.h"
#include "output/byte_sink.h"
#include "output/write_output.h"
#include "support/run_program.h"

namespace {

RgbaRaster noise_canvas_of(std::uint32_t width, std::uint32_t height) {
  return fixtures::noise_raster(width, height, 12345);
}

// Puts the failure family and its text into one string, so that a single comparison covers both.
// Only `DirectoryFailed` gives "directory: "; every other reason counts as "save: ".
std::string outcome(const Result<void>& written) {
  if (written.ok()) return "ok";
  const Failure& failure = written.failure();
  return (failure.reason == Reason::DirectoryFailed ? "directory: " : "save: ") + failure.detail;
}

// `stat` follows links, so a link to a directory counts as a directory.
bool is_dir(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `lstat` looks at the name itself, so even a dangling link exists here. A test that expects no
// file therefore also rules out a leftover link.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Every entry whose name marks it as a temporary output file.
std::vector<std::string> temporary_files(const std::string& dir) {
  // A directory that cannot be opened gives an empty list, the same answer as one without
  // temporary files.
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d))
      if (std::string(entry->d_name).find(".velvane-") != std::string::npos) found.push_back(entry->d_name);
    ::closedir(d);
  }
  return found;
}

// Runs `body` in a child process, so that what it changes for the whole
// process (resource limits, the user id) ends with it, and returns its text.
std::string in_child_process(const std::function<std::string()>& body) {
  // The child sends its text through this pipe. Test failures recorded in the child would never
  // reach the parent's counts, so a body returns what it saw and the parent does the checking.
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = body();
    // A pipe may take fewer bytes than offered, so the loop goes on from `done` until all the text
    // is sent or a write fails. The child then leaves by `_exit`, which skips the exit handlers
    // and stream buffers inherited from the test program.
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which comes only once every write end is closed; that is why the
  // parent closes its own copy first. Reading comes before `waitpid`, since a child with more text
  // than the pipe holds would otherwise block while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives this text instead of its own, so the caller's comparison
  // fails with the cause in view.
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return text;
}

// Permission checks do not apply to root: tests of them run as nobody.
std::optional<std::string> drop_privileges() {
  // Any user but root is already subject to permission checks, so nothing changes and no error is
  // returned.
  if (::geteuid() != 0) return std::nullopt;
  // The order matters: groups and group id go first, because after `setuid` the process may no
  // longer change them.
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return "cannot become nobody";
  return std::nullopt;
}

// Every test works inside a fresh temporary directory that is also the current directory, so the
// relative paths in the tables land there. The current directory belongs to the whole process,
// hence the saved `old_cwd_`.
class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ::chmod(dir_.c_str(), 0755);  // reachable for the unprivileged cases
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Leaves the directory before it is deleted, so the next test does not start in a path that is
    // gone.
    EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
    // Gives back write permission so that `remove_tree` can empty these directories. Most tests
    // make neither, and the failed `chmod` is ignored.
    for (const char* locked : {"locked", "open"}) ::chmod((dir_ + "/" + locked).c_str(), 0755);
    remove_tree(dir_);
  }
  std::string dir_, old_cwd_;
};

// ---- ensure_parent_dirs ----------------------------------------------------

TEST_F(OutputTest, EnsureParentDirsWalksUpAndCreatesDown) {
  // One call of `ensure_parent_dirs`: `setup` prepares the ground, `expected` is the errno value
  // returned (0 for success), and `then_dirs` must be directories afterwards.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string dir;
    int expected;
    std::vector<std::string> then_dirs;
  };
  // Returns a closure that writes the file later, when the case runs; it holds its own copy of
  // `path`, since the argument is gone by then.
  auto file = [](const std::string& path) { return [path] { write_file(path, "x"); }; };
  // All cases share one directory and run in order, so each uses names of its own; a new case must
  // not reuse one. The NUL case passes its length, 6, because a plain literal would end at "nul".
  const Case cases[] = {
      {"nothing exists", [] {}, "a/b/c", 0, {"a", "a/b", "a/b/c"}},
      {"top exists", [] { ::mkdir("t", 0777); }, "t/b/c", 0, {"t/b", "t/b/c"}},
      {"all exist", [] { ::mkdir("e", 0777); ::mkdir("e/b", 0777); }, "e/b", 0, {"e/b"}},
      {"trailing slash and dot", [] {}, "s/./t/", 0, {"s", "s/t"}},
      {"file in the way", file("f"), "f", EEXIST, {}},
      {"file above", [] { ::mkdir("g", 0777); write_file("g/f", "x"); }, "g/f/b/c", ENOTDIR, {}},
      {"link to a directory", [] { ::mkdir("real", 0777); ::symlink("real", "l"); }, "l/x", 0, {"real/x"}},
      {"link to a directory itself", [] { ::mkdir("real2", 0777); ::symlink("real2", "l2"); }, "l2", 0, {}},
      {"dangling link", [] { ::symlink("nowhere", "d"); }, "d", EEXIST, {}},
      {"empty", [] {}, "", 0, {}},
      // The prefix before the NUL ("nul") is never created.
      {"NUL byte", [] {}, std::string("nul\0/x", 6), EINVAL, {}},
  };
  for (const Case& c : cases) {
    c.setup();
    EXPECT_EQ(ensure_parent_dirs(c.dir).error, c.expected) << c.name;
    for (const std::string& d : c.then_dirs) EXPECT_TRUE(is_dir(d)) << c.name << ": " << d;
    // A second call finds the whole chain in place and must succeed as well.
    if (c.expected == 0) {
      EXPECT_EQ(ensure_parent_dirs(c.dir).error, 0) << c.name << " (again)";
    }
  }
  EXPECT_EQ(ensure_parent_dirs(dir_ + "/abs/x/y").error, 0);
  EXPECT_TRUE(is_dir(dir_ + "/abs/x/y"));
  // The dangling link is reported as in the way; its target is not created through it.
  EXPECT_FALSE(exists("nowhere"));
  EXPECT_FALSE(exists("nul"));
}

TEST_F(OutputTest, EnsureParentDirsToleratesDirectoriesAppearingMeanwhile) {
  // Another process creating the same chain at the same moment: every
  // already-exists answer for a directory counts as success.
  for (int round = 0; round < 100; ++round) {
    // A new top name each round, so both threads start with nothing there and compete for all six
    // levels.
    std::string chain = "race" + std::to_string(round) + "/a/b/c/d/e";
    int other = -1;
    std::thread rival([&] { other = ensure_parent_dirs(chain).error; });
    int mine = ensure_parent_dirs(chain).error;
    // Joined before any ASSERT: `other` may be read only after the thread has ended, and returning
    // early with a joinable thread would end the whole program.
    rival.join();
    ASSERT_EQ(mine, 0) << round;
    ASSERT_EQ(other, 0) << round;
    ASSERT_TRUE(is_dir(chain));
  }
}

// ---- write_output failures -------------------------------------------------

TEST_F(OutputTest, FailureTexts) {
  // `then_dirs` lists directories that must exist even though the write failed: parents are made
  // before the extension is judged, so `newdir/result.txt` fails but leaves `newdir`.
  struct Case {
    std::function<void()> setup;
    std::string path;
    std::uint32_t width, height;
    std::string expected;
    std::vector<std::string> then_dirs;
  };
  // Cases share one directory and run in order. ".png" is a name without an extension, while
  // "result." has an empty one, hence the different texts. The size cases sit one past the limit:
  // 65536 against 65535 for JPEG, 16385 against 16384 for WebP.
  const Case cases[] = {
      {[] {}, "result", 4, 4, "save: The image format could not be determined", {}},
      {[] {}, ".png", 4, 4, "save: The image format could not be determined", {}},
      {[] {}, "result.", 4, 4, "save: The file extension `.\"\"` was not recognized as an image format", {}},
      {[] {}, "newdir/result.txt", 4, 4, "save: The file extension `.\"txt\"` was not recognized as an image format",
       {"newdir"}},
      {[] {}, "result.TXT", 4, 4, "save: The file extension `.\"TXT\"` was not recognized as an image format", {}},
      {[] {}, "result.gif", 4, 4, "save: The image format `Gif` is not supported", {}},
      {[] {}, "deep/er/result.exr", 4, 4, "save: The image format `OpenExr` is not supported", {"deep", "deep/er"}},
      {[] {}, "result.tif", 4, 4, "save: The image format `Tiff` is not supported", {}},
      {[] { ::mkdir("a", 0777); write_file("a/b", "x"); }, "a/b/c.png", 4, 4, "directory: File exists (os error 17)",
       {}},
      {[] { ::mkdir("m", 0777); write_file("m/b", "x"); }, "m/b/c/d.png", 4, 4,
       "directory: Not a directory (os error 20)", {}},
      {[] { ::mkdir("adir.jpg", 0777); }, "adir.jpg", 4, 4, "save: Is a directory (os error 21)", {}},
      {[] { ::mkdir("real", 0777); ::symlink("real", "dirlink.jpg"); }, "dirlink.jpg", 4, 4,
       "save: Is a directory (os error 21)", {}},
      {[] {}, "slash.jpg/", 4, 4, "save: Is a directory (os error 21)", {}},
      {[] { write_file("plain", "x"); }, "plain/x.jpg", 4, 4, "directory: File exists (os error 17)", {}},
      {[] {}, "wide.jpg", 65536, 1, "save: Format error encoding Jpeg:\nInvalid image size (65536 x 1) to encode as "
                                    "JPEG: width and height must be >= 1 and <= 65535", {}},
      {[] {}, "tall.jpeg", 2, 65536, "save: Format error encoding Jpeg:\nInvalid image size (2 x 65536) to encode "
                                     "as JPEG: width and height must be >= 1 and <= 65535", {}},
      {[] {}, "wide.webp", 16385, 1, "save: Format error encoding WebP:\nInvalid dimensions", {}},
  };
  for (const Case& c : cases) {
    c.setup();
    RgbaRaster canvas = make_raster(c.width, c.height);
    EXPECT_EQ(outcome(write_output(canvas, c.path)), c.expected) << c.path;
    for (const std::string& d : c.then_dirs) EXPECT_TRUE(is_dir(d)) << c.path << ": " << d;
  }
  // Checked after the whole table, so a file left by any case still shows.
  for (const char* never : {"result", "result.", "newdir/result.txt", "result.gif", "wide.jpg", "wide.webp",
                            "slash.jpg", "a/b/c.png"})
    EXPECT_FALSE(exists(never)) << never;
  for (const char* d : {".", "newdir", "adir.jpg", "real", "deep/er"}) EXPECT_EQ(temporary_files(d).size(), 0u) << d;
}

TEST_F(OutputTest, FormatFollowsTheExtensionInAnyLetterCase) {
  RgbaRaster canvas = noise_canvas_of(9, 5);
  for (const char* path : {"a.jpg", "b.Jpeg", "c.JFIF", "sub/d.jpeg"}) {
    ASSERT_EQ(outcome(write_output(canvas, path)), "ok") << path;
    std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 4u);
    // The JPEG start marker followed by APP0, the segment that opens a JFIF file.
    EXPECT_EQ(bytes.substr(0, 4), "\xFF\xD8\xFF\xE0") << path;
  }
  // Equal bytes show that letter case and spelling change nothing in the encoding, and that the
  // encoder gives the same output for the same canvas.
  EXPECT_EQ(read_file("a.jpg"), read_file("b.Jpeg"));
  for (const char* path : {"w.webp", "x.WEBP", "sub/y.WebP"}) {
    ASSERT_EQ(outcome(write_output(canvas, path)), "ok") << path;
    std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), 16u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF") << path;
    // A RIFF file holds its tag in bytes 0 to 3, a length in 4 to 7 and "WEBP" in 8 to 11; the
    // chunk name "VP8L" after it marks lossless coding.
    EXPECT_EQ(bytes.substr(8, 8), "WEBPVP8L") << path;
  }
  // The widest WebP there is.
  EXPECT_EQ(outcome(write_output(noise_canvas_of(16384, 1), "edge.webp")), "ok");
  // png, PNG and apng pick one encoder, as do webp and WEBP.
  for (const std::vector<std::string>& same : {std::vector<std::string>{"p.png", "q.PNG", "r.apng"},
                                               std::vector<std::string>{"w.webp", "x.WEBP"}}) {
    // The first path sets the expected outcome and bytes; the loop then writes every path, the
    // first one included, and compares with it.
    std::string first = outcome(write_output(canvas, same[0]));
    for (const std::string& path : same) {
      EXPECT_EQ(outcome(write_output(canvas, path)), first) << path;
      EXPECT_EQ(read_file(path), read_file(same[0])) << path;
    }
  }
}

// ---- the file itself -------------------------------------------------------

TEST_F(OutputTest, CreatesDirectoriesAndAFileWithTheUsualPermissions) {
  // With this umask a file asked for as 0666 becomes 0640 and a directory asked for as 0777
  // becomes 0750. The umask holds for the whole process, so it is put back before the first
  // ASSERT, which could return early.
  mode_t old_umask = ::umask(027);
  RgbaRaster canvas = noise_canvas_of(20, 10);
  EXPECT_EQ(outcome(write_output(canvas, "a/b/c.jpg")), "ok");
  EXPECT_EQ(outcome(write_output(canvas, "a/b/c.jpg")), "ok");  // again, over the first
  EXPECT_EQ(outcome(write_output(canvas, dir_ + "/abs/out.jpg")), "ok");
  ::umask(old_umask);
  struct stat info;
  ASSERT_EQ(::stat("a/b/c.jpg", &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat("a/b", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_GT(read_file("a/b/c.jpg").size(), 100u);
  EXPECT_TRUE(exists("abs/out.jpg"));
  EXPECT_EQ(temporary_files("a/b").size(), 0u);
}

TEST_F(OutputTest, AnExistingFileIsReplacedWhole) {
  write_file("out.jpg", std::string(100000, 'z'));  // longer than the new image
  ASSERT_EQ(outcome(write_output(noise_canvas_of(8, 8), "out.jpg")), "ok");
  std::string bytes = read_file("out.jpg");
  EXPECT_LT(bytes.size(), 100000u);
  // Ends in the JPEG end marker: had the new image been written over the old bytes without
  // shortening the file, the last two would still be "zz".
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xFF\xD9");
}

// A replacing file has its blocks allocated ahead of the writes, from the old
// file's size on; what lies past its end afterwards is given back.
TEST_F(OutputTest, AReplacingFileKeepsNoBlocksPastItsEnd) {
  // Written to a new name, this gives the bytes that each replacement below must match.
  const RgbaRaster canvas = noise_canvas_of(256, 256);
  ASSERT_EQ(outcome(write_output(canvas, "reference.png")), "ok");
  const std::string image = read_file("reference.png");
  struct Case {
    std::size_t old_size;
    TemporaryKind kind;
  };
  // The old size drives the allocation ahead, so the cases put it below, above and exactly at the
  // image's size, and the large one is repeated for the named temporary file.
  const Case cases[] = {
      {10, TemporaryKind::Unnamed},                   // far smaller than the image
      {3 << 20, TemporaryKind::Unnamed},              // far larger
      {3 << 20, TemporaryKind::Named},
      {image.size(), TemporaryKind::Unnamed},         // the same size
  };
  for (const Case& c : cases) {
    write_file("out.png", std::string(c.old_size, 'z'));
    ASSERT_EQ(outcome(write_output_using(canvas, "out.png", c.kind)), "ok") << c.old_size;
    EXPECT_EQ(read_file("out.png"), image) << c.old_size;
    struct stat info;
    // `st_blocks` counts units of 512 bytes whatever the file system's block size. An old size of
    // 3 MiB left allocated would show as 6144 units; the check allows 64 KiB over the image for
    // rounding.
    ASSERT_EQ(::stat("out.png", &info), 0);
    // Blocks of the file system's size, and no allocation ahead left over.
    EXPECT_LE(static_cast<std::size_t>(info.st_blocks) * 512, image.size() + 65536) << c.old_size;
    EXPECT_EQ(temporary_files(".").size(), 0u);
  }
}

// Where nothing can be allocated ahead (here a pipe), the writes go on alone.
TEST(ByteSinkAllocation, ARefusedAllocationOnlyEndsTheAllocating) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ByteSink sink;
  sink.fd = fds[1];
  sink.allocate_ahead = true;
  sink.allocate_limit = 1 << 30;
  // 20000 bytes fit into a Linux pipe's default capacity of 64 KiB, so the write and the flush
  // finish although nobody reads yet.
  std::string bytes(20000, 'a');
  // Consecutive bytes differ by 7 modulo 256, so a lost, repeated or shifted piece shows up in the
  // final comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  sink_write(sink, bytes.data(), bytes.size());
  EXPECT_TRUE(sink_flush(sink));
  // The sink clears the flag itself once allocation is refused, and the flush above still reports
  // success.
  EXPECT_FALSE(sink.allocate_ahead);
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  // Ends because the only write end has just been closed; otherwise the last `read` would wait
  // forever.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(got, bytes);
}

TEST_F(OutputTest, ALinkIsWrittenThrough) {
  write_file("target.jpg", "old");
  ASSERT_EQ(::symlink("target.jpg", "link.jpg"), 0);
  ASSERT_EQ(outcome(write_output(noise_canvas_of(8, 8), "link.jpg")), "ok");
  struct stat info;
  // `lstat` describes the link and not its target: had the new file been renamed over the link,
  // this would be a regular file.
  ASSERT_EQ(::lstat("link.jpg", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(read_file("target.jpg").substr(0, 2), "\xFF\xD8");
  // A device behind a link is written in place, never replaced.
  ASSERT_EQ(::symlink("/dev/full", "full.jpg"), 0);
  // Every write to `/dev/full` fails with ENOSPC, so this text proves that the device itself was
  // opened and written.
  EXPECT_EQ(outcome(write_output(noise_canvas_of(64, 64), "full.jpg")), "save: No space left on device (os error 28)");
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(OutputTest, AFailedWriteLeavesTheExistingFileIntact) {
  const std::string precious = "these bytes must survive a failed run";
  write_file("keep.jpg", precious);
  // Over the file-size limit: the write fails with EFBIG and the process lives on.
  std::string result = in_child_process([] {
    // The limit is 4096 bytes and noise compresses badly, so the 256 x 256 image runs past it
    // partway. It is set in a child because a lowered hard limit cannot be raised again without
    // privilege. If SIGXFSZ ended the child, the result would read "child ended by signal"
    // instead.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return outcome(write_output(noise_canvas_of(256, 256), "keep.jpg"));
  });
  EXPECT_EQ(result, "save: File too large (os error 27)");
  EXPECT_EQ(read_file("keep.jpg"), precious);
  // Refused by size before anything is created.
  EXPECT_EQ(outcome(write_output(make_raster(65536, 1), "keep.jpg")).substr(0, 34), "save: Format error encoding Jpeg:\n");
  EXPECT_EQ(read_file("keep.jpg"), precious);
  // No partial file of a new name either.
  result = in_child_process([] {
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return outcome(write_output(noise_canvas_of(256, 256), "fresh.jpg"));
  });
  EXPECT_EQ(result, "save: File too large (os error 27)");
  EXPECT_FALSE(exists("fresh.jpg"));
  // Covers the failed replacement and the failed new file together, as both work in this
  // directory.
  EXPECT_EQ(temporary_files(".").size(), 0u);
}

TEST_F(OutputTest, NoWritePermissionGivesTheAccessDeniedText) {
  ASSERT_EQ(::mkdir("locked", 0555), 0);
  // The mode given to `mkdir` is cut by the umask; `chmod` sets it exactly.
  ASSERT_EQ(::chmod("locked", 0555), 0);
  ASSERT_EQ(::mkdir("open", 0777), 0);
  ASSERT_EQ(::chmod("open", 0777), 0);
  write_file("open/readonly.jpg", "read only");
  // The file is read-only in a directory open to everyone, so renaming a new file over it would be
  // permitted. The refusal expected below must therefore come from the file's own mode.
  ASSERT_EQ(::chmod("open/readonly.jpg", 0444), 0);
  std::string result = in_child_process([] {
    // Privileges are dropped only in the child, as they cannot be regained; the parent stays able
    // to clean up.
    if (auto error = drop_privileges()) return *error;
    RgbaRaster canvas = noise_canvas_of(8, 8);
    // The three answers are joined by "|". `locked` exists, so `locked/x.jpg` passes the directory
    // step and fails on saving, while `locked/new/x.jpg` already fails on making `new`.
    return outcome(write_output(canvas, "locked/x.jpg")) + "|" + outcome(write_output(canvas, "locked/new/x.jpg")) +
           "|" + outcome(write_output(canvas, "open/readonly.jpg"));
  });
  EXPECT_EQ(result,
            "save: Permission denied (os error 13)|directory: Permission denied (os error 13)|"
            "save: Permission denied (os error 13)");
  EXPECT_EQ(read_file("open/readonly.jpg"), "read only");
  EXPECT_FALSE(exists("locked/x.jpg"));
}

}  // namespace
