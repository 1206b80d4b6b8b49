// Whole runs writing where the output's name, file system or process limits
// are out of the ordinary: a FIFO whose reader goes away, append-only and
// immutable files and directories, a file bind-mounted over the output, an
// old file that is mostly a hole, and a process with one free descriptor.
// Each case checks the result line, the exit status and what is on disk
// afterwards. chattr and mounts need root and a file system that has them;
// cases skip where this machine cannot.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "image_fixtures.h"
#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/encode_webp.h"
#include "output/output_file.h"
#include "output/write_output.h"
#include "support/run_program.h"

namespace {

constexpr int NOBODY = 65534;

std::string png_bytes(const RgbaRaster& image) {
  ByteSink sink;
  if (!encode_png(image, sink).ok() || !sink_flush(sink)) return "";
  return std::string(sink.memory.begin(), sink.memory.end());
}

ino_t inode_of(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Sets or clears FS_APPEND_FL / FS_IMMUTABLE_FL (chattr +a, +i): false where
// the file system has no such flags.
bool set_file_flags(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int current = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &current) == 0;
  if (ok) {
    current = (current & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &current) == 0;
  }
  ::close(fd);
  return ok;
}

class OutputOddPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ::chmod(dir_.c_str(), 0755);  // reachable for runs as nobody
    // Noise, so that the image is far larger than a pipe's buffer.
    write_file(dir_ + "/base.png", png_bytes(fixtures::noise_raster(256, 256)));
    write_file(dir_ + "/person.png", png_bytes(fixtures::noise_raster(12, 9)));
    ProgramRun run = run_velvane(request(dir_ + "/reference.png"));
    ASSERT_EQ(run.out, success(dir_ + "/reference.png"));
    image_ = read_file(dir_ + "/reference.png");
    ASSERT_GT(image_.size(), 200000u);
    work_ = dir_ + "/w";
    ASSERT_EQ(::mkdir(work_.c_str(), 0755), 0);
  }
  void TearDown() override {
    // Flags set by a case would keep the tree from going.
    for (const std::string& name : names_in(work_)) set_file_flags(work_ + "/" + name, 0);
    set_file_flags(work_, 0);
    remove_tree(dir_);
  }
  std::string request(const std::string& out) const {
    return R"({"op":"compose","base":)" + json_string(dir_ + "/base.png") + R"(,"person":)" +
           json_string(dir_ + "/person.png") + R"(,"out":)" + json_string(out) +
           R"(,"box":{"x":0.25,"y":0.25,"w":0.05,"h":0.05}})";
  }
  static std::string success(const std::string& out) {
    return R"({"engine":"velvane/0.1.0","height":256,"ok":true,"out":)" + json_string(out) + R"(,"width":256})" "\n";
  }
  bool as_root() const { return ::geteuid() == 0; }
  std::string dir_, work_, image_;
};

// ---- a FIFO whose reader goes away -------------------------------------------

// Reads `count` bytes from the FIFO and closes it, in a thread of its own.
// `release` ends a reader still waiting for a writer that never came.
struct ShortReader {
  std::string fifo;
  std::size_t count;
  std::size_t got = 0;
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[100];
      while (got < count) {
        ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got));
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  void release() {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    thread.join();
  }
};

TEST_F(OutputOddPlaces, AFifoWhoseReaderGoesAwayIsASaveFailure) {
  const std::string fifo = work_ + "/fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    const char* what;
    bool stdout_reader_gone;
    std::string out;  // the result line, when collected
    int status;
  };
  const Case cases[] = {
      {"the result line read", false, failure_json("保存输出失败: Broken pipe (os error 32)"), 1},
      // The result line itself still meets a pipe nobody reads: SIGPIPE.
      {"the result line unread", true, "", 128 + SIGPIPE},
  };
  for (const Case& c : cases) {
    ShortReader reader{fifo, 100, 0, {}};
    reader.start();
    StreamSetup setup;
    setup.stdout_reader_gone = c.stdout_reader_gone;
    ProgramRun run = run_velvane_with(request(fifo), setup);
    reader.release();
    EXPECT_EQ(reader.got, 100u) << c.what;
    EXPECT_EQ(run.out, c.out) << c.what;
    EXPECT_EQ(run.status, c.status) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    struct stat info {};
    ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.what;
    EXPECT_EQ(names_in(work_), std::set<std::string>{"fifo.png"}) << c.what;
  }
  // A reader that takes everything gets the image.
  ShortReader reader{fifo, image_.size() + 1, 0, {}};
  reader.start();
  ProgramRun run = run_velvane(request(fifo));
  reader.release();
  EXPECT_EQ(run.out, success(fifo));
  EXPECT_EQ(reader.got, image_.size());
}

// ---- append-only and immutable ------------------------------------------------

TEST_F(OutputOddPlaces, AnAppendOnlyDirectoryKeepsNoTemporaryName) {
  if (!as_root()) GTEST_SKIP() << "needs root to set the append-only flag";
  ASSERT_EQ(::chown(work_.c_str(), NOBODY, NOBODY), 0);
  const std::string old_bytes(300000, 'z');  // longer than the image: cut
  write_file(work_ + "/old.png", old_bytes);
  ASSERT_EQ(::chown((work_ + "/old.png").c_str(), NOBODY, NOBODY), 0);
  write_file(work_ + "/named.png", old_bytes);
  if (!set_file_flags(work_, FS_APPEND_FL)) GTEST_SKIP() << "no append-only flag (chattr +a) on this file system";

  StreamSetup nobody;
  nobody.user = NOBODY;
  nobody.group = NOBODY;
  // Replacing: written in place, the same file.
  const ino_t old_inode = inode_of(work_ + "/old.png");
  ProgramRun run = run_velvane_with(request(work_ + "/old.png"), nobody);
  EXPECT_EQ(run.out, success(work_ + "/old.png"));
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(read_file(work_ + "/old.png") == image_);
  EXPECT_EQ(inode_of(work_ + "/old.png"), old_inode);
  // A new file: linked under its own name when complete.
  run = run_velvane_with(request(work_ + "/new.png"), nobody);
  EXPECT_EQ(run.out, success(work_ + "/new.png"));
  EXPECT_TRUE(read_file(work_ + "/new.png") == image_);
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"old.png", "named.png", "new.png"}));

  // Where a temporary name would be needed: an existing file in place, a new
  // one refused before any name is made.
  const RgbaRaster canvas = fixtures::noise_raster(64, 64);
  EXPECT_TRUE(write_output_using(canvas, work_ + "/named.png", TemporaryKind::Named).ok());
  EXPECT_TRUE(read_file(work_ + "/named.png") == png_bytes(canvas));
  Result<void> refused = write_output_using(canvas, work_ + "/fresh.png", TemporaryKind::Named);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(std::move(refused).failure().detail, "Operation not permitted (os error 1)");
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"old.png", "named.png", "new.png"}));
}

TEST_F(OutputOddPlaces, AnAppendOnlyOrImmutableFileIsRefusedAtOnce) {
  if (!as_root()) GTEST_SKIP() << "needs root to set the append-only flag";
  write_file(work_ + "/append.png", "old append");
  write_file(work_ + "/immutable.png", "old immutable");
  if (!set_file_flags(work_ + "/append.png", FS_APPEND_FL)) GTEST_SKIP() << "no append-only flag on this file system";
  ASSERT_TRUE(set_file_flags(work_ + "/immutable.png", FS_IMMUTABLE_FL));
  for (const char* name : {"append.png", "immutable.png"}) {
    for (TemporaryKind kind : {TemporaryKind::Unnamed, TemporaryKind::Named}) {
      const std::string path = work_ + "/" + name;
      const std::string before = read_file(path);
      Result<void> written = write_output_using(fixtures::noise_raster(8, 8), path, kind);
      ASSERT_FALSE(written.ok()) << name;
      EXPECT_EQ(std::move(written).failure().detail, "Operation not permitted (os error 1)") << name;
      EXPECT_EQ(read_file(path), before) << name;
    }
    ProgramRun run = run_velvane(request(work_ + "/" + name));
    EXPECT_EQ(run.out, failure_json("保存输出失败: Operation not permitted (os error 1)")) << name;
    EXPECT_EQ(run.status, 1) << name;
  }
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"append.png", "immutable.png"}));
}

// ---- a file mounted over the output -----------------------------------------

// This process in a mount namespace of its own, so that its mounts are seen
// by nobody else and go with it: false where it may not have one.
bool private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

TEST_F(OutputOddPlaces, ABindMountedFileIsWrittenInPlace) {
  if (!as_root()) GTEST_SKIP() << "needs root to mount";
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of its own for this process";
  // One source on the same file system, one on another (tmpfs).
  const std::string other_fs = dir_ + "/tmpfs";
  ASSERT_EQ(::mkdir(other_fs.c_str(), 0755), 0);
  ASSERT_EQ(::mount("tmpfs", other_fs.c_str(), "tmpfs", 0, "size=4m"), 0);
  struct Case {
    std::string source;
    bool read_only;
    std::string reason;  // "" for success
  };
  const Case cases[] = {
      {dir_ + "/source.png", false, ""},
      {other_fs + "/source.png", false, ""},
      {dir_ + "/source.png", true, "保存输出失败: Read-only file system (os error 30)"},
  };
  for (const Case& c : cases) {
    const std::string out = work_ + "/mounted.png";
    write_file(c.source, "the source's old bytes");
    write_file(out, "the mount point's own bytes");
    ASSERT_EQ(::mount(c.source.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0) << c.source;
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, out.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    ProgramRun run = run_velvane(request(out));
    EXPECT_EQ(run.out, c.reason.empty() ? success(out) : failure_json(c.reason)) << c.source;
    EXPECT_EQ(run.status, c.reason.empty() ? 0 : 1) << c.source;
    EXPECT_EQ(names_in(work_), std::set<std::string>{"mounted.png"}) << c.source;
    EXPECT_EQ(::umount(out.c_str()), 0);
    EXPECT_TRUE(read_file(c.source) == (c.reason.empty() ? image_ : "the source's old bytes")) << c.source;
    EXPECT_EQ(read_file(out), "the mount point's own bytes") << c.source;
  }
  EXPECT_EQ(::umount(other_fs.c_str()), 0);
}

// ---- an old file that is mostly a hole ---------------------------------------

TEST_F(OutputOddPlaces, ASparseOldFileIsReplacedWithoutItsLogicalSize) {
  // 2 GiB long, with one block of data at its end.
  const std::string out = work_ + "/sparse.png";
  {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, (off_t{2} << 30) - 3), 3);
    ::close(fd);
  }
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  const std::uint64_t old_allocated = static_cast<std::uint64_t>(info.st_blocks) * 512;
  if (old_allocated >= (1u << 20)) GTEST_SKIP() << "this file system keeps no holes";

  // What the writer learns of the old file.
  OsResult<OutputFile> opened = open_output_file(out, TemporaryKind::Unnamed);
  ASSERT_TRUE(opened.ok()) << opened.error;
  OutputFile& file = opened.value;
  EXPECT_TRUE(file.allocate_ahead);
  EXPECT_EQ(file.old_size, std::uint64_t{2} << 30);
  EXPECT_EQ(file.old_allocated, old_allocated);
  abandon_output_file(file);

  ProgramRun run = run_velvane(request(out));
  EXPECT_EQ(run.out, success(out));
  EXPECT_TRUE(read_file(out) == image_);
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, image_.size() + 65536);
  EXPECT_EQ(names_in(work_), std::set<std::string>{"sparse.png"});
}

// The allocation ahead never passes its limit, however large the first
// allocation would be; the writes go on past it.
TEST(ByteSinkAllocationLimit, NoBlocksAreAllocatedPastTheLimit) {
  const std::string dir = make_temp_dir();
  struct Case {
    std::uint64_t from, limit;
  };
  const Case cases[] = {
      {std::uint64_t{2} << 30, 4096},     // a sparse old file: a block of it allocated
      {std::uint64_t{2} << 30, 3 << 20},  // the image's bound below the old size
      {10, 5 << 20},                      // doubling up to the limit
      {10, 0},                            // nothing to allocate
  };
  for (const Case& c : cases) {
    const std::string path = dir + "/f";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ByteSink sink;
    sink.fd = fd;
    sink.allocate_ahead = true;
    sink.allocate_from = c.from;
    sink.allocate_limit = c.limit;
    std::string bytes(7 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    std::uint64_t most_blocks = 0;
    for (std::size_t done = 0; done < bytes.size(); done += 65536) {
      sink_write(sink, bytes.data() + done, 65536);
      struct stat info {};
      ASSERT_EQ(::fstat(fd, &info), 0);
      most_blocks = std::max(most_blocks, static_cast<std::uint64_t>(info.st_blocks) * 512);
      // Allocated: what was written, and ahead of it no further than the limit.
      EXPECT_LE(most_blocks, std::max<std::uint64_t>(c.limit, sink.written) + 65536) << c.limit << " at " << done;
    }
    EXPECT_TRUE(sink_flush(sink));
    EXPECT_LE(sink.allocated, c.limit);
    ::close(fd);
    EXPECT_TRUE(read_file(path) == bytes) << c.limit;
  }
  remove_tree(dir);
}

// The bound an allocation ahead keeps to holds for the encoders' largest
// output: noise, in shapes whose blocks and rows come out partly filled.
TEST(EncodedSizeBound, NoEncoderWritesMoreThanItsBound) {
  struct Shape {
    std::uint32_t width, height;
  };
  const Shape shapes[] = {{1, 1}, {7, 9}, {513, 3}, {300, 200}, {1, 700}};
  for (const Shape& shape : shapes) {
    const RgbaRaster canvas = fixtures::noise_raster(shape.width, shape.height);
    ByteSink png, jpeg, webp;
    ASSERT_TRUE(encode_png(canvas, png).ok() && sink_flush(png));
    ASSERT_TRUE(encode_jpeg(canvas, jpeg).ok() && sink_flush(jpeg));
    ASSERT_TRUE(encode_webp_lossless(canvas, webp).ok() && sink_flush(webp));
    const std::string shown = std::to_string(shape.width) + "x" + std::to_string(shape.height);
    EXPECT_LE(png.memory.size(), encoded_size_bound(ImageFileFormat::Png, shape.width, shape.height)) << shown;
    EXPECT_LE(jpeg.memory.size(), encoded_size_bound(ImageFileFormat::Jpeg, shape.width, shape.height)) << shown;
    EXPECT_LE(webp.memory.size(), encoded_size_bound(ImageFileFormat::WebP, shape.width, shape.height)) << shown;
  }
  // And it is a bound of the image, not of whatever the old file was.
  EXPECT_LT(encoded_size_bound(ImageFileFormat::Png, 256, 256), 1u << 20);
}

// ---- one free descriptor --------------------------------------------------------

TEST_F(OutputOddPlaces, OneFreeDescriptorIsEnough) {
  StreamSetup four;
  four.open_files_limit = 4;  // the standard three and one more
  write_file(work_ + "/old.png", "the old image");
  for (const std::string name : {"new.png", "old.png", "deeper/new.png"}) {
    const std::string out = work_ + "/" + name;
    ProgramRun run = run_velvane_with(request(out), four);
    EXPECT_EQ(run.out, success(out)) << name;
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_TRUE(read_file(out) == image_) << name;
  }
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"new.png", "old.png", "deeper"}));
  EXPECT_EQ(names_in(work_ + "/deeper"), std::set<std::string>{"new.png"});

  // The named temporary file, in a child that has exactly one descriptor
  // free; the child's exit status says which step failed.
  const RgbaRaster canvas = fixtures::noise_raster(64, 64);
  for (const std::string name : {"named-new.png", "old.png"}) {
    const std::string out = work_ + "/" + name;
    pid_t pid = ::fork();
    if (pid == 0) {
      int lowest_free = ::dup(0);
      if (lowest_free < 0) ::_exit(3);
      ::close(lowest_free);
      rlimit limit{static_cast<rlim_t>(lowest_free + 1), static_cast<rlim_t>(lowest_free + 1)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(4);
      if (::dup(0) != lowest_free || ::dup(0) >= 0) ::_exit(5);  // one free, and then none
      ::close(lowest_free);
      ::_exit(write_output_using(canvas, out, TemporaryKind::Named).ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
    EXPECT_TRUE(read_file(out) == png_bytes(canvas)) << name;
  }
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"new.png", "old.png", "deeper", "named-new.png"}));
}

}  // namespace
