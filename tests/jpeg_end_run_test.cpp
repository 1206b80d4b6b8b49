// Where a JPEG ends, seen from the whole program: a progressive file that
// lacks its EOI marker, followed by a 4 GiB hole or by a FIFO that a child
// process feeds without end, is read only as far as its scans go, and the
// run finishes with the image (or, cut between its scans, with libjpeg's
// text); a file of 501 scans is refused before its first scan is decoded,
// whatever segments lie between its scans.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "support/run_program.h"

namespace {

using namespace fixtures;

constexpr std::uint64_t FOUR_GIB = std::uint64_t{4} << 30;
const std::string PREMATURE = "底图读取失败: Format error decoding Jpeg: Premature end of JPEG file";

class JpegEndRun : public testing::Test {
 protected:
  // Runs a compose of `base` under a 1x1 person and checks the result line,
  // the exit status and the output file: present after success only.
  void expect_run(const std::string& base, const std::string& failure) {
    std::string out = dir.path + "/out.png";
    unlink(out.c_str());
    std::string request = "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
                          ",\"out\":" + json_string(out) + ",\"box\":{\"x\":0,\"y\":0,\"w\":1,\"h\":1}}";
    ProgramRun run = run_velvane(request);
    if (failure.empty()) {
      EXPECT_EQ(run.out, "{\"engine\":\"velvane/0.1.0\",\"height\":8,\"ok\":true,\"out\":" + json_string(out) +
                             ",\"width\":8}\n");
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(access(out.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(run.out, failure_json(failure));
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
    EXPECT_EQ(run.err, "");
  }
  TempDir dir;
  std::string person = dir.file("person.png", [] {
    PngImage img;
    img.width = 1, img.height = 1, img.samples = {10, 20, 30, 255};
    return make_png(img);
  }());
};

// An 8x8 progressive colour file (libjpeg's script of ten scans).
Bytes progressive_8x8() {
  JpegImage img = colour_image(8, 8);
  img.progressive = true;
  return encode_jpeg(img);
}

// The file cut before its third scan.
Bytes cut_between_scans(const Bytes& file) {
  std::size_t at = find_marker(file, 0xDA);
  for (int i = 0; i < 2; ++i) at = file.find("\xFF\xDA", at + 2);
  EXPECT_NE(at, Bytes::npos);
  return file.substr(0, at);
}

// A FIFO at `path` that a child process keeps open for writing and feeds
// with `head`, then zero bytes: without end as far as the program can tell,
// but no more than STREAM_CAP bytes in all, so that a program reading on
// still finishes (its end shows in `written`, never in a timing). The child
// is ended when the value goes.
struct EndlessFifo {
  static constexpr std::uint64_t STREAM_CAP = std::uint64_t{64} << 20;
  pid_t child = -1;
  std::uint64_t* shared = nullptr;  // bytes the child has written so far, in memory shared with it
  EndlessFifo(const std::string& path, const Bytes& head) {
    void* map = mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    shared = static_cast<std::uint64_t*>(map);
    *shared = 0;
    EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
    int fd = open(path.c_str(), O_RDWR);  // a writer is there before the program opens it
    EXPECT_GE(fd, 0);
    child = fork();
    if (child == 0) {
      std::signal(SIGPIPE, SIG_DFL);
      static const char zeros[65536] = {};
      std::uint64_t done = 0;
      while (done < STREAM_CAP) {
        const char* from = done < head.size() ? head.data() + done : zeros;
        std::size_t size = done < head.size() ? head.size() - done : sizeof zeros;
        ssize_t n = write(fd, from, size);
        if (n <= 0) break;
        done += static_cast<std::uint64_t>(n);
        __atomic_store_n(shared, done, __ATOMIC_SEQ_CST);
      }
      _exit(0);
    }
    close(fd);
  }
  std::uint64_t written() const { return __atomic_load_n(shared, __ATOMIC_SEQ_CST); }
  EndlessFifo(const EndlessFifo&) = delete;
  EndlessFifo& operator=(const EndlessFifo&) = delete;
  ~EndlessFifo() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (shared != nullptr) munmap(shared, sizeof(std::uint64_t));
  }
};

TEST_F(JpegEndRun, ProgressiveFileWithoutEoiBeforeAHole) {
  const Bytes file = progressive_8x8();
  struct Case {
    const char* what;
    Bytes head;
    std::string failure;
  };
  const Case cases[] = {
      {"scans complete, EOI missing", file.substr(0, file.size() - 2), ""},
      {"cut between scans", cut_between_scans(file), PREMATURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = dir.file("hole.jpg", c.head);
    ASSERT_EQ(truncate(base.c_str(), static_cast<off_t>(c.head.size() + FOUR_GIB)), 0);
    expect_run(base, c.failure);
  }
}

TEST_F(JpegEndRun, ProgressiveFileWithoutEoiFromAnEndlessFifo) {
  const Bytes file = progressive_8x8();
  struct Case {
    const char* what;
    Bytes head;
    std::string failure;
  };
  const Case cases[] = {
      {"scans complete, EOI missing", file.substr(0, file.size() - 2), ""},
      {"cut between scans", cut_between_scans(file), PREMATURE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string base = dir.path + "/endless" + std::to_string(n++) + ".jpg";
    EndlessFifo fifo(base, c.head);
    expect_run(base, c.failure);
    // What the program took: the image, a few of its 64 KiB reads beyond,
    // and what the FIFO itself holds.
    EXPECT_LT(fifo.written(), c.head.size() + (std::uint64_t{1} << 20));
  }
}

// 501 scans of an 8x8 grey image (a DC scan, then AC coefficients bit by
// bit), with an empty comment (FF FE 00 00: a COM segment of length 0,
// which libjpeg reads past) before the second scan, whose parameters are
// broken so that decoding would stop there with libjpeg's own text.
TEST_F(JpegEndRun, TooManyScansBehindAnEmptyCommentAreRefusedAtOnce) {
  JpegImage img;
  img.width = 8, img.height = 8, img.components = 1, img.in_space = JCS_GRAYSCALE, img.quality = 100;
  img.samples = pattern(64, 7);
  auto scan = [](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1, s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    return s;
  };
  img.scans.push_back(scan(0, 0, 0, 0));
  for (int k = 1; k < 64 && img.scans.size() < 501; ++k) {
    img.scans.push_back(scan(k, k, 0, 10));
    for (int a = 10; a >= 1; --a) img.scans.push_back(scan(k, k, a, a - 1));
  }
  img.scans.resize(501);
  Bytes file = encode_jpeg(img);
  std::size_t second = file.find("\xFF\xDA", find_marker(file, 0xDA) + 2);
  ASSERT_NE(second, Bytes::npos);
  file.insert(second, Bytes("\xFF\xFE\x00\x00", 4));
  file[second + 4 + 8] = 0;  // Se of the second scan below its Ss
  expect_run(dir.file("scans.jpg", file), "底图读取失败: Format error decoding Jpeg: more than 500 scans");
}

}  // namespace
