// Loading seen from outside: each failure family of the two loads as the
// whole program reports it, and the person file left untouched when the
// base image fails.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_fixtures.h"

using namespace fixtures;

namespace {

// The box goes last, so leaving it out with `with_box` false still gives a valid object once the
// brace closes it.
std::string request(const std::string& base, const std::string& person, const std::string& out,
                    bool with_box = true) {
  std::string r = "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
                  ",\"out\":" + json_string(out);
  if (with_box) r += ",\"box\":{\"x\":0.1,\"y\":0.1,\"w\":0.5,\"h\":0.5}";
  return r + "}";
}

// Compares the whole of stdout, so a failure must print its one JSON answer and nothing else, with
// stderr empty.
void expect_failure(const ProgramRun& run, const std::string& reason) {
  EXPECT_EQ(run.out, failure_json(reason));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

// Changes only the code byte after the 0xFF of the SOF0 marker, to SOF3. The rest stays baseline
// data, so the refusal has to come from the marker. It needs a non-progressive file, as a
// progressive one has SOF2 instead.
Bytes lossless_sof(Bytes file) {
  file[find_marker(file, 0xC0) + 1] = '\xC3';
  return file;
}

// Watches one file for being opened or read, through inotify.
struct OpenWatch {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // The file must exist already, and be fully written: the test's own later open of it would count
  // as a touch.
  explicit OpenWatch(const std::string& path) { EXPECT_GE(inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_ACCESS), 0); }
  // The destructor closes `fd`, so a copy would close it a second time.
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { close(fd); }
  // Asks without waiting whether events are queued. They are never read off, so one touch keeps
  // this true for the life of the watch.
  bool touched() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
};

}  // namespace

TEST(LoadEndToEnd, EachFailureFamilyOfTheBaseImage) {
  TempDir dir;
  JpegImage jpeg;
  jpeg.width = 8, jpeg.height = 8;
  jpeg.samples = pattern(8 * 8 * 3, 1);
  const Bytes png = make_png(small_rgba_png());
  const std::string person = dir.file("person.png", png);
  const std::string out = dir.path + "/out/result.png";
  mkdir((dir.path + "/folder.png").c_str(), 0755);
  struct Case {
    std::string name;
    Bytes content;  // not written when `missing`
    // Also set for the folder, which exists but must not be written as a file.
    bool missing;
    std::string detail;
  };
  // The name picks the format and the content is checked after: PNG bytes named .jpg fail on their
  // first two bytes, 89 50. The huge PNG declares 60000 x 60000 RGBA pixels, 14.4 GB, over an
  // empty pixel stream, so the limit must be applied before decoding runs out of data.
  const std::vector<Case> cases = {
      {"missing.png", "", true, "No such file or directory (os error 2)"},
      {"folder.png", "", true, "Is a directory (os error 21)"},
      {"photo", png, false, "The image format could not be determined"},
      {"photo.txt", png, false, "The file extension `.\"txt\"` was not recognized as an image format"},
      {"photo.gif", png, false, "The image format Gif is not supported"},
      {"png.jpg", png, false, "Format error decoding Jpeg: Error parsing image. Illegal start bytes:8950"},
      {"jpeg.png", encode_jpeg(jpeg), false, "Format error decoding Png: Invalid PNG signature."},
      {"png.webp", png, false, "Format error decoding WebP: Invalid RIFF signature: [89, 50, 4e, 47]"},
      {"lossless.jpg", lossless_sof(encode_jpeg(jpeg)), false,
       "The decoder for Jpeg does not support the format features Unsupported JPEG process: SOF type 0xc3"},
      {"huge.png",
       PNG_SIGNATURE + png_chunk("IHDR", ihdr_data(60000, 60000, 8, 6, false)) + png_chunk("IDAT", zlib_compress("")) +
           png_chunk("IEND", ""),
       false, "Memory limit exceeded"},
      {"empty.webp", "", false, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string base = dir.path + "/" + c.name;
    if (!c.missing) write_file(base, c.content);
    expect_failure(run_velvane(request(base, person, out)), "底图读取失败: " + c.detail);
  }
  // The base is reported before a missing box is.
  expect_failure(run_velvane(request(dir.path + "/missing.png", person, out, false)),
                 "底图读取失败: No such file or directory (os error 2)");
}

TEST(LoadEndToEnd, PersonImageFailures) {
  TempDir dir;
  const Bytes png = make_png(small_rgba_png());
  const std::string base = dir.file("base.png", png);
  const std::string out = dir.path + "/result.png";
  expect_failure(run_velvane(request(base, dir.path + "/missing.webp", out)),
                 "人物图读取失败: No such file or directory (os error 2)");
  expect_failure(run_velvane(request(base, dir.file("person.bmp", png), out)),
                 "人物图读取失败: The image format Bmp is not supported");
  // IEND is 12 bytes long, so cutting 20 also takes 8 bytes off the chunk before it.
  Bytes cut = png.substr(0, png.size() - 20);
  expect_failure(run_velvane(request(base, dir.file("cut.png", cut), out)), "人物图读取失败: failed to fill whole buffer");
}

TEST(LoadEndToEnd, PersonFileIsNotOpenedWhenTheBaseFails) {
  TempDir dir;
  const Bytes png = make_png(small_rgba_png());
  const std::string person = dir.file("person.png", png);
  const std::string out = dir.path + "/result.png";
  {
    OpenWatch watch(person);
    expect_failure(run_velvane(request(dir.path + "/missing.png", person, out)),
                   "底图读取失败: No such file or directory (os error 2)");
    // Three bytes are fewer than the 8 of a PNG signature, so this base exists but fails as a
    // short read.
    expect_failure(run_velvane(request(dir.file("bad.png", "abc"), person, out)),
                   "底图读取失败: failed to fill whole buffer");
    EXPECT_FALSE(watch.touched());
  }
  {
    // The watch does see the person file read once the base loads.
    OpenWatch watch(person);
    // The outcome of this run is not checked; it shows that the silence above was not a watch that
    // never fires.
    run_velvane(request(dir.file("base.png", png), person, out));
    EXPECT_TRUE(watch.touched());
  }
}
