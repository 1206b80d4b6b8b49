// The streamed run against the whole-raster run: the same output bytes for
// every shape of request it takes, and, for the requests whose failure it
// learns late, the same result line, exit status and files on disk.
//
// The streamed run is called in this process (compose_streamed), so that a
// case meant to stream shows that it did; the whole program is compared as
// build/velvane (streamed where it can) against velvane_whole_raster (the
// same program with every request taken by the whole-raster run).

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "image_fixtures.h"
#include "main/compose_streamed.h"
#include "protocol/request.h"
#include "support/run_program.h"
#include "support/sanitized.h"

namespace {

using fixtures::Bytes;

// ---- inputs ---------------------------------------------------------------------

struct BaseKind {
  std::uint32_t width = 0, height = 0;
  bool grey = false;
  bool full_chroma = false;  // 4:4:4; otherwise libjpeg's 4:2:0
};

Bytes jpeg_base(const BaseKind& kind) {
  fixtures::JpegImage img;
  img.width = kind.width;
  img.height = kind.height;
  img.components = kind.grey ? 1 : 3;
  img.in_space = kind.grey ? JCS_GRAYSCALE : JCS_RGB;
  img.full_chroma = kind.full_chroma;
  img.samples = fixtures::pattern(std::size_t{kind.width} * kind.height * img.components, kind.width % 7);
  return fixtures::encode_jpeg(img);
}

// A base whose scan is cut short near its end: the header and nearly all
// rows read, the last ones do not.
Bytes damaged_near_end(const Bytes& jpeg) { return jpeg.substr(0, jpeg.size() - jpeg.size() / 10); }

// RGBA with a pure green backdrop (for the key), alpha of every value, and
// colour everywhere else.
Bytes person_png(std::uint32_t width, std::uint32_t height) {
  fixtures::PngImage img;
  img.width = width, img.height = height;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      bool backdrop = (x + 2 * y) % 5 == 0;
      std::uint32_t v = x * 31 + y * 17;
      img.samples.push_back(backdrop ? 0 : static_cast<std::uint16_t>(v % 256));
      img.samples.push_back(backdrop ? 255 : static_cast<std::uint16_t>((v / 3) % 256));
      img.samples.push_back(backdrop ? 0 : static_cast<std::uint16_t>((v * 7) % 256));
      img.samples.push_back(static_cast<std::uint16_t>((x * y + 40) % 256));
    }
  return fixtures::make_png(img);
}

struct Treatment {
  double x = 0, y = 0, w = 0.5, h = 0.5;
  bool key = false;
  std::uint32_t feather = 0;
};

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::string request_json(const std::string& base, const std::string& person, const std::string& out,
                         const Treatment& t) {
  std::string json = "{\"op\":\"compose\",\"base\":" + json_string(base) + ",\"person\":" + json_string(person) +
                     ",\"out\":" + json_string(out) + ",\"box\":{\"x\":" + number(t.x) + ",\"y\":" + number(t.y) +
                     ",\"w\":" + number(t.w) + ",\"h\":" + number(t.h) + "}";
  if (t.key) json += ",\"chroma\":[0,255,0],\"tolerance\":40";
  if (t.feather) json += ",\"feather\":" + std::to_string(t.feather);
  return json + "}";
}

ComposeRequest request_of(const std::string& base, const std::string& person, const std::string& out,
                          const Treatment& t) {
  ComposeRequest request;
  request.base = base;
  request.person = person;
  request.out = out;
  request.box = {t.x, t.y, t.w, t.h};
  if (t.key) {
    request.key = KeyColour{0, 255, 0};
    request.tolerance = 40;
  }
  request.feather = t.feather;
  return request;
}

std::string success_json(const std::string& out, std::uint32_t width, std::uint32_t height) {
  return "{\"engine\":\"velvane/0.1.0\",\"height\":" + std::to_string(height) + ",\"ok\":true,\"out\":" +
         json_string(out) + ",\"width\":" + std::to_string(width) + "}\n";
}

ProgramRun run_program_as(const std::string& binary, const std::string& input, StreamSetup setup = {}) {
  setup.binary = binary;
  return run_velvane_with(input, setup);
}

// ---- the same bytes ---------------------------------------------------------------

struct Shape {
  const char* name;
  BaseKind base;
  std::uint32_t person_width, person_height;
  Treatment treatment;
};

// Sizes across the writers' bands (the PNG writer's bands are about 1 MiB of
// rows, so the wide bases have several; the JPEG writer's strips are 8 rows)
// and the decoder's row groups, with boxes inside, across the edges and
// outside the canvas.
const Shape SHAPES[] = {
    {"one pixel", {1, 1}, 1, 1, {0, 0, 1, 1}},
    {"odd sizes", {37, 23}, 11, 7, {0.1, 0.2, 0.4, 0.5, true, 2}},
    {"grey base", {64, 48, true}, 9, 9, {0.5, 0.5, 0.25, 0.25, false, 1}},
    {"4:4:4 base", {50, 33, false, true}, 20, 20, {0.3, 0.1, 0.5, 0.8, true, 3}},
    {"person past the right and bottom", {120, 90}, 40, 30, {0.8, 0.9, 0.6, 0.6, true, 4}},
    {"person past every edge", {100, 80}, 30, 30, {-0.5, -0.2, 2.0, 1.5, true, 6}},
    {"person outside the canvas", {60, 40}, 10, 10, {1.0, 1.0, 0.3, 0.3}},
    {"person of the box's size", {40, 40}, 20, 20, {0.25, 0.25, 0.5, 0.5, true, 0}},
    {"several PNG bands", {2000, 300}, 300, 200, {0.2, 0.3, 0.5, 0.5, true, 6}},
    {"wide, few rows", {5000, 100}, 80, 20, {0.1, 0.05, 0.9, 0.9, false, 2}},
    {"tall, narrow", {9, 1500, false, true}, 3, 50, {0.0, 0.0, 1.0, 1.0, true, 1}},
    {"height not a multiple of 8 or 16", {333, 271}, 100, 99, {0.33, 0.66, 0.33, 0.33, true, 5}},
    // The person's rows are made as the bands reach them: a person one
    // pixel high (every fitted row the same), one reduced, and one whose
    // column weights exceed what the resampler holds at once (the width in
    // runs, the rows in bands).
    {"person one pixel high", {60, 40}, 25, 1, {0.2, 0.3, 0.5, 0.5, true, 3}},
    {"person reduced", {64, 48}, 300, 200, {0.1, 0.2, 0.4, 0.5, true, 2}},
    {"person wider than a column run", {24000, 64}, 60000, 3, {0.0, 0.1, 0.9, 0.8, true, 2}},
};

TEST(StreamedRun, WritesTheBytesOfTheWholeRasterRun) {
  fixtures::TempDir dir;
  for (const Shape& shape : SHAPES) {
    for (const char* extension : {"png", "jpg"}) {
      SCOPED_TRACE(std::string(shape.name) + " ." + extension);
      std::string base = dir.file("base.jpg", jpeg_base(shape.base));
      std::string person = dir.file("person.png", person_png(shape.person_width, shape.person_height));
      std::string out = dir.path + "/out." + extension;
      std::string json = request_json(base, person, out, shape.treatment);

      ProgramRun whole = run_program_as(whole_raster_binary(), json);
      ASSERT_EQ(whole.out, success_json(out, shape.base.width, shape.base.height));
      Bytes expected = read_file(out);
      ASSERT_EQ(unlink(out.c_str()), 0);

      // In this process: the request is the streamed run's, and its bytes
      // are the whole-raster run's.
      StreamedOutcome streamed = compose_streamed(request_of(base, person, out, shape.treatment));
      ASSERT_TRUE(streamed.taken);
      ASSERT_FALSE(streamed.failure) << reason_line_text(*streamed.failure);
      EXPECT_EQ(streamed.width, shape.base.width);
      EXPECT_EQ(streamed.height, shape.base.height);
      EXPECT_TRUE(read_file(out) == expected);
      ASSERT_EQ(unlink(out.c_str()), 0);

      // And the program itself, result line included.
      ProgramRun run = run_program_as("", json);
      EXPECT_EQ(run.out, whole.out);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(read_file(out) == expected);
      ASSERT_EQ(unlink(out.c_str()), 0);
    }
  }
}

// A request the streamed run leaves to the whole-raster run changes nothing
// before it goes there, and the program still gives that run's answer.
TEST(StreamedRun, LeavesOtherRequestsUntouchedToTheWholeRasterRun) {
  fixtures::TempDir dir;
  fixtures::JpegImage progressive = fixtures::colour_image(40, 30);
  progressive.progressive = true;
  const std::string good_base = dir.file("base.jpg", jpeg_base({40, 30}));
  const std::string person = dir.file("person.png", person_png(5, 5));
  // Too wide for JPEG output, whole and damaged near its end; 1-bit grey,
  // whose rows the PNG loader would hand out a band at a time.
  fixtures::PngImage wide;
  wide.width = 65536, wide.height = 2, wide.color_type = 0, wide.depth = 1;
  wide.samples.assign(2 * 65536, 0);
  for (std::size_t i = 0; i < wide.samples.size(); ++i) wide.samples[i] = static_cast<std::uint16_t>(i % 3 == 0);
  const Bytes wide_file = fixtures::make_png(wide);
  const std::string wide_base = dir.file("wide.png", wide_file);
  const std::string wide_damaged = dir.file("wide_damaged.png", wide_file.substr(0, wide_file.size() - 40));
  struct Case {
    const char* name;
    std::string base, out;
  } cases[] = {
      {"progressive base", dir.file("progressive.jpg", fixtures::encode_jpeg(progressive)), dir.path + "/a.png"},
      {"WebP output", good_base, dir.path + "/a.webp"},
      {"unknown output format", good_base, dir.path + "/a.gif"},
      {"output is a device", good_base, "/dev/null"},
      {"base is not a regular file", "/dev/zero", dir.path + "/a.png"},
      {"base with a bad header", dir.file("bad.jpg", "\xFF\xD8\xFF\xC0 not a header"), dir.path + "/a.png"},
      {"over the JPEG size limit", wide_base, dir.path + "/a.jpg"},
      {"over the JPEG size limit, base damaged", wide_damaged, dir.path + "/a.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> before = names_in(dir.path);
    StreamedOutcome streamed = compose_streamed(request_of(c.base, person, c.out, {}));
    EXPECT_FALSE(streamed.taken);
    EXPECT_EQ(names_in(dir.path), before);
    std::string json = request_json(c.base, person, c.out, {});
    ProgramRun whole = run_program_as(whole_raster_binary(), json);
    ProgramRun run = run_program_as("", json);
    EXPECT_EQ(run.out, whole.out);
    EXPECT_EQ(run.status, whole.status);
    EXPECT_NE(whole.out, "");
  }
}

// ---- the same failures, in the same order ---------------------------------------------

// A directory tree as its paths, each with its kind, permission bits and,
// for files, their bytes.
std::map<std::string, std::string> tree_of(const std::string& root, const std::string& below = "") {
  std::map<std::string, std::string> tree;
  DIR* d = opendir((root + below).c_str());
  if (d == nullptr) return tree;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string relative = below + "/" + name;
    struct stat info;
    if (lstat((root + relative).c_str(), &info) != 0) continue;
    std::string mode = std::to_string(info.st_mode);
    if (S_ISDIR(info.st_mode)) {
      tree[relative] = "dir " + mode;
      tree.merge(tree_of(root, relative));
    } else if (S_ISREG(info.st_mode)) {
      // The bytes by their length and hash, so that a difference stays readable.
      const std::string bytes = read_file(root + relative);
      tree[relative] = "file " + mode + " " + std::to_string(bytes.size()) + " bytes, hash " +
                       std::to_string(std::hash<std::string>{}(bytes));
    } else {
      tree[relative] = "other " + mode;
    }
  }
  closedir(d);
  return tree;
}

constexpr int NOBODY = 65534;

struct Scene {
  std::string base, person, out;
  Treatment treatment{0.2, 0.2, 0.5, 0.5, true, 3};
};

struct FailureCase {
  const char* name;
  bool base_damaged;
  bool person_broken;
  bool box_invalid;
  // Sets up the output side inside `root`; returns the output path.
  std::string (*output)(const std::string& root);
  const char* reason;  // the line's reason; nullptr for success
  bool as_nobody = false;
  bool streams = true;  // the streamed run takes it (checked in this process)
};

std::string plain_output(const std::string& root) { return root + "/out.png"; }
std::string existing_output(const std::string& root) {
  write_file(root + "/out.png", "the earlier image");
  chmod((root + "/out.png").c_str(), 0640);
  return root + "/out.png";
}
std::string jpeg_output(const std::string& root) { return root + "/out.jpg"; }
std::string missing_directories(const std::string& root) { return root + "/new/deeper/out.png"; }
std::string directory_under_a_file(const std::string& root) {
  write_file(root + "/file", "");
  return root + "/file/sub/out.png";
}
std::string name_is_a_directory(const std::string& root) {
  mkdir((root + "/out.png").c_str(), 0755);
  return root + "/out.png";
}
std::string unwritable_directory(const std::string& root) {
  mkdir((root + "/closed").c_str(), 0755);
  return root + "/closed/out.png";
}
std::string missing_directory_in_unwritable(const std::string& root) {
  mkdir((root + "/closed").c_str(), 0755);
  return root + "/closed/new/out.png";
}

const char* const BASE_DAMAGED = "底图读取失败: Format error decoding Jpeg: Premature end of JPEG file";
const char* const PERSON_BROKEN = "人物图读取失败: Format error decoding Png: Invalid PNG signature.";
const char* const BOX_INVALID = "box.w / box.h 必须大于 0";

const FailureCase FAILURE_CASES[] = {
    {"base damaged near its end", true, false, false, plain_output, BASE_DAMAGED},
    {"base damaged + broken person", true, true, false, plain_output, BASE_DAMAGED},
    {"base damaged + invalid box", true, false, true, plain_output, BASE_DAMAGED},
    {"base damaged + broken person + invalid box", true, true, true, plain_output, BASE_DAMAGED},
    {"broken person", false, true, false, plain_output, PERSON_BROKEN},
    {"broken person + invalid box", false, true, true, plain_output, PERSON_BROKEN},
    {"invalid box", false, false, true, plain_output, BOX_INVALID},
    {"base damaged, output existing", true, false, false, existing_output, BASE_DAMAGED},
    {"broken person, output existing", false, true, false, existing_output, PERSON_BROKEN},
    {"output existing", false, false, false, existing_output, nullptr},
    {"base damaged, JPEG output", true, false, false, jpeg_output, BASE_DAMAGED},
    {"base damaged, directories missing", true, false, false, missing_directories, BASE_DAMAGED},
    {"broken person, directories missing", false, true, false, missing_directories, PERSON_BROKEN},
    {"directories missing", false, false, false, missing_directories, nullptr},
    {"base damaged, directory under a file", true, false, false, directory_under_a_file, BASE_DAMAGED, false, false},
    {"directory under a file", false, false, false, directory_under_a_file,
     "创建输出目录失败: Not a directory (os error 20)", false, false},
    {"base damaged, name is a directory", true, false, false, name_is_a_directory, BASE_DAMAGED, false, false},
    {"name is a directory", false, false, false, name_is_a_directory, "保存输出失败: Is a directory (os error 21)",
     false, false},
    {"base damaged, unwritable directory", true, false, false, unwritable_directory, BASE_DAMAGED, true, false},
    {"unwritable directory", false, false, false, unwritable_directory,
     "保存输出失败: Permission denied (os error 13)", true, false},
    {"base damaged, directory missing in an unwritable one", true, false, false, missing_directory_in_unwritable,
     BASE_DAMAGED, true, false},
    {"directory missing in an unwritable one", false, false, false, missing_directory_in_unwritable,
     "创建输出目录失败: Permission denied (os error 13)", true, false},
};

// Makes the scene of a case in `root` (which must be empty).
Scene make_scene(const FailureCase& c, const std::string& root, const Bytes& base_bytes) {
  Scene scene;
  scene.base = root + "/base.jpg";
  write_file(scene.base, c.base_damaged ? damaged_near_end(base_bytes) : base_bytes);
  scene.person = root + "/person.png";
  write_file(scene.person, c.person_broken ? Bytes("not a PNG at all") : person_png(30, 20));
  if (c.box_invalid) scene.treatment.w = 0;
  scene.out = c.output(root);
  return scene;
}

void clear(const std::string& root) {
  for (const std::string& name : names_in(root)) remove_tree(root + "/" + name);
}

TEST(StreamedRun, FailsAsTheWholeRasterRunInTheSameOrder) {
  fixtures::TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);  // for the runs as nobody
  const Bytes base_bytes = jpeg_base({300, 200});
  for (const FailureCase& c : FAILURE_CASES) {
    SCOPED_TRACE(c.name);
    StreamSetup setup;
    if (c.as_nobody) setup.user = setup.group = NOBODY;
    std::map<std::string, std::string> trees[2];
    std::string lines[2];
    for (int program = 0; program < 2; ++program) {
      clear(dir.path);
      Scene scene = make_scene(c, dir.path, base_bytes);
      std::map<std::string, std::string> before = tree_of(dir.path);
      ProgramRun run = run_program_as(program == 0 ? whole_raster_binary() : "", request_json(scene.base, scene.person,
                                                                                            scene.out, scene.treatment),
                                      setup);
      const std::string expected =
          c.reason ? failure_json(c.reason) : success_json(scene.out, 300, 200);
      EXPECT_EQ(run.out, expected) << (program == 0 ? "whole raster" : "streamed");
      EXPECT_EQ(run.status, c.reason ? 1 : 0);
      EXPECT_EQ(run.err, "");
      lines[program] = run.out;
      trees[program] = tree_of(dir.path);
      // A failed run leaves everything as it was, but for the directories
      // the whole-raster run makes before its write fails.
      if (c.reason && std::string(c.reason).rfind("保存输出失败", 0) != 0) {
        EXPECT_EQ(trees[program], before);
      }
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(trees[1], trees[0]);

    // The streamed run itself, in this process (as root: the cases run as
    // nobody only show that the program hands them on).
    if (!c.as_nobody) {
      clear(dir.path);
      Scene scene = make_scene(c, dir.path, base_bytes);
      std::map<std::string, std::string> before = tree_of(dir.path);
      StreamedOutcome streamed = compose_streamed(request_of(scene.base, scene.person, scene.out, scene.treatment));
      EXPECT_EQ(streamed.taken, c.streams);
      if (streamed.taken) {
        EXPECT_EQ(streamed.failure ? reason_line_text(*streamed.failure) : std::string(),
                  c.reason ? c.reason : "");
        EXPECT_EQ(tree_of(dir.path), trees[0]);
      } else {
        EXPECT_EQ(tree_of(dir.path), before);
      }
    }
  }
}

// A full file system: the write fails midway while the base is still being
// decoded; the base is decoded to its end, and a damaged one wins.
TEST(StreamedRun, FullFileSystemFailsAsTheWholeRasterRun) {
  fixtures::TempDir dir;
  std::string small = dir.path + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  // Noise-like rows: the output is far larger than the file system.
  const Bytes good = jpeg_base({600, 400, false, true});
  const std::string good_base = dir.file("base.jpg", good);
  const std::string damaged_base = dir.file("damaged.jpg", damaged_near_end(good));
  const std::string person = dir.file("person.png", person_png(30, 30));
  const std::string broken_person = dir.file("broken.png", "not a PNG");
  struct Case {
    const char* name;
    std::string base, person, out;
    bool existing;
    const char* reason;
  } cases[] = {
      {"PNG output", good_base, person, small + "/out.png", false, "保存输出失败: No space left on device (os error 28)"},
      {"JPEG output", good_base, person, small + "/out.jpg", false,
       "保存输出失败: No space left on device (os error 28)"},
      {"existing output", good_base, person, small + "/out.png", true,
       "保存输出失败: No space left on device (os error 28)"},
      {"directories missing", good_base, person, small + "/new/out.png", false,
       "保存输出失败: No space left on device (os error 28)"},
      {"base damaged", damaged_base, person, small + "/out.png", false, BASE_DAMAGED},
      {"base damaged, directories missing", damaged_base, person, small + "/new/out.png", false, BASE_DAMAGED},
      {"base damaged, existing output", damaged_base, person, small + "/out.png", true, BASE_DAMAGED},
      {"broken person", good_base, broken_person, small + "/out.png", false,
       "人物图读取失败: Format error decoding Png: Invalid PNG signature."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> trees[2];
    for (int program = 0; program < 2; ++program) {
      clear(small);
      if (c.existing) write_file(c.out, "the earlier image");
      std::string json = request_json(c.base, c.person, c.out, {0.1, 0.1, 0.5, 0.5, true, 2});
      ProgramRun run = run_program_as(program == 0 ? whole_raster_binary() : "", json);
      EXPECT_EQ(run.out, failure_json(c.reason)) << (program == 0 ? "whole raster" : "streamed");
      EXPECT_EQ(run.status, 1);
      trees[program] = tree_of(small);
      if (c.existing) {
        EXPECT_EQ(read_file(c.out), "the earlier image");
      }
    }
    EXPECT_EQ(trees[1], trees[0]);
    // In this process, to show that the streamed run took it.
    clear(small);
    if (c.existing) write_file(c.out, "the earlier image");
    StreamedOutcome streamed = compose_streamed(request_of(c.base, c.person, c.out, {0.1, 0.1, 0.5, 0.5, true, 2}));
    EXPECT_TRUE(streamed.taken);
    EXPECT_EQ(streamed.failure ? reason_line_text(*streamed.failure) : std::string(), c.reason);
    EXPECT_EQ(tree_of(small), trees[0]);
  }
}

// Killed while it streams, the run leaves no name and no directory: the
// image is in an unnamed file until it is complete.
TEST(StreamedRun, KilledWhileStreamingLeavesNothing) {
  fixtures::TempDir dir;
  const std::string base = dir.file("base.jpg", jpeg_base({3000, 2000}));
  const std::string person = dir.file("person.png", person_png(200, 200));
  const std::string work = dir.path + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  for (int delay_ms : {0, 5, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    for (const std::string& out : {work + "/out.png", work + "/new/out.jpg"}) {
      int pid = start_velvane(request_json(base, person, out, {0.1, 0.1, 0.5, 0.5, true, 2}));
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      kill(pid, SIGKILL);
      int status = wait_for_velvane(pid);
      std::set<std::string> left = names_in(work);
      if (status == 128 + SIGKILL) {
        EXPECT_EQ(left, std::set<std::string>{}) << out;
      } else {
        // It finished first: the whole image under its name, and nothing else.
        EXPECT_EQ(status, 0);
        EXPECT_EQ(left.size(), 1u);
      }
      clear(work);
    }
  }
}

// ---- PNG bases ------------------------------------------------------------------------

struct PngBase {
  const char* name;
  int colour_type, depth;
  std::uint32_t width, height;
  bool vary_filters = true;
};

int channels_of(int colour_type) { return colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1; }

Bytes png_base(const PngBase& kind) {
  fixtures::PngImage img;
  img.width = kind.width, img.height = kind.height;
  img.color_type = kind.colour_type, img.depth = kind.depth;
  img.vary_filters = kind.vary_filters;
  for (std::uint32_t y = 0; y < kind.height; ++y)
    for (std::uint32_t x = 0; x < kind.width; ++x)
      for (int c = 0; c < channels_of(kind.colour_type); ++c)
        img.samples.push_back(fixtures::hash_sample(x, y, c, kind.depth));
  if (kind.colour_type == 3) {
    Bytes palette, alpha;
    for (int i = 0; i < (1 << kind.depth); ++i) {
      palette += {static_cast<char>(i * 37), static_cast<char>(i * 91), static_cast<char>(255 - i)};
      alpha += static_cast<char>(i * 53);
    }
    img.before_idat = fixtures::png_chunk("PLTE", palette) + fixtures::png_chunk("tRNS", alpha.substr(0, alpha.size() / 2 + 1));
  }
  return fixtures::make_png(img);
}

const PngBase PNG_BASES[] = {
    {"RGBA", 6, 8, 61, 47},     {"RGB", 2, 8, 70, 33},         {"grey", 0, 8, 40, 40},
    {"grey+alpha", 4, 8, 33, 20}, {"1-bit grey", 0, 1, 77, 31},  {"palette with tRNS", 3, 4, 45, 29},
    {"16-bit RGB", 2, 16, 30, 22}, {"16-bit RGBA", 6, 16, 21, 19}, {"several bands", 2, 8, 2000, 300},
    {"one row", 6, 8, 500, 1},
};

TEST(StreamedRun, PngBasesWriteTheBytesOfTheWholeRasterRun) {
  fixtures::TempDir dir;
  const std::string person = dir.file("person.png", person_png(23, 17));
  const Treatment treatment{0.2, 0.3, 0.6, 0.5, true, 3};
  for (const PngBase& kind : PNG_BASES) {
    for (const char* extension : {"png", "jpg"}) {
      SCOPED_TRACE(std::string(kind.name) + " ." + extension);
      std::string base = dir.file("base.png", png_base(kind));
      std::string out = dir.path + "/out." + extension;
      ProgramRun whole = run_program_as(whole_raster_binary(), request_json(base, person, out, treatment));
      ASSERT_EQ(whole.out, success_json(out, kind.width, kind.height));
      Bytes expected = read_file(out);
      ASSERT_EQ(unlink(out.c_str()), 0);
      StreamedOutcome streamed = compose_streamed(request_of(base, person, out, treatment));
      ASSERT_TRUE(streamed.taken);
      ASSERT_FALSE(streamed.failure) << reason_line_text(*streamed.failure);
      EXPECT_TRUE(read_file(out) == expected);
      ASSERT_EQ(unlink(out.c_str()), 0);
    }
  }
}

// A PNG base whose plain decoding gives up after rows have been used (here
// at an empty IDAT chunk, which libspng takes), or that is damaged near its
// end: the request goes, untouched, to the whole-raster run, whose answer
// libspng gives.
TEST(StreamedRun, PngBasesThePlainPathGivesUpOnGoToTheWholeRasterRun) {
  fixtures::TempDir dir;
  fixtures::PngImage img;
  img.width = 300, img.height = 200, img.color_type = 2;
  for (std::uint32_t i = 0; i < 300 * 200 * 3; ++i) img.samples.push_back(static_cast<std::uint16_t>(i * 7 % 251));
  const Bytes data = fixtures::zlib_compress(fixtures::png_image_data(img));
  const Bytes head = fixtures::PNG_SIGNATURE + fixtures::png_chunk("IHDR", fixtures::ihdr_data(300, 200, 8, 2, false));
  const Bytes split = head + fixtures::png_chunk("IDAT", data.substr(0, data.size() * 3 / 4)) +
                      fixtures::png_chunk("IDAT", "") + fixtures::png_chunk("IDAT", data.substr(data.size() * 3 / 4)) +
                      fixtures::png_chunk("IEND", "");
  const Bytes whole_file = fixtures::make_png(img);
  const Bytes damaged = whole_file.substr(0, whole_file.size() - whole_file.size() / 10);
  const std::string good_person = dir.file("person.png", person_png(20, 20));
  const std::string broken_person = dir.file("broken.png", "not a PNG");
  struct Case {
    const char* name;
    const Bytes* base;
    const std::string* person;
    const char* out;
    Treatment treatment;
  } cases[] = {
      {"empty IDAT chunk", &split, &good_person, "out.png", {}},
      {"empty IDAT chunk, JPEG output", &split, &good_person, "out.jpg", {}},
      {"damaged near its end", &damaged, &good_person, "out.png", {}},
      {"damaged + broken person", &damaged, &broken_person, "out.png", {}},
      {"damaged + invalid box", &damaged, &good_person, "out.png", {0, 0, 0, 0.5}},
      {"damaged, directories missing", &damaged, &good_person, "new/out.png", {}},
  };
  const std::string work = dir.path + "/work";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string results[2];
    std::map<std::string, std::string> trees[2];
    for (int program = 0; program < 3; ++program) {
      remove_tree(work);
      ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
      const std::string base = work + "/base.png";
      write_file(base, *c.base);
      const std::string out = work + "/" + c.out;
      if (program == 2) {
        std::map<std::string, std::string> before = tree_of(work);
        EXPECT_FALSE(compose_streamed(request_of(base, *c.person, out, c.treatment)).taken);
        EXPECT_EQ(tree_of(work), before);
        continue;
      }
      ProgramRun run = run_program_as(program == 0 ? whole_raster_binary() : "",
                                      request_json(base, *c.person, out, c.treatment));
      results[program] = std::to_string(run.status) + " " + run.out;
      trees[program] = tree_of(work);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(trees[1], trees[0]);
  }
}


// The streamed run holds no raster of the base: under an address-space
// limit far below the base's raster it writes what the whole-raster run
// writes without a limit, while that run, given the same limit, cannot hold
// the base.
TEST(StreamedRun, HoldsNoRasterOfTheBase) {
  if (SANITIZED) GTEST_SKIP() << "address-space limits do not work with AddressSanitizer";
  constexpr std::uint64_t MIB = 1024 * 1024;
  fixtures::TempDir dir;
  // 4096 x 3072: a raster of 48 MiB.
  const std::string jpeg = dir.file("base.jpg", jpeg_base({4096, 3072}));
  const std::string png = dir.file("base.png", png_base({"", 2, 8, 4096, 3072, false}));
  const std::string person = dir.file("person.png", person_png(40, 30));
  const Treatment treatment{0.4, 0.4, 0.01, 0.01, true, 1};
  // The program and its libraries, the writer and the rows in flight.
  const std::uint64_t limit = 32 * MIB;
  for (const std::string& base : {jpeg, png}) {
    for (const char* extension : {"png", "jpg"}) {
      SCOPED_TRACE(base + " ." + extension);
      const std::string out = dir.path + "/out." + extension;
      const std::string json = request_json(base, person, out, treatment);
      ASSERT_EQ(run_program_as(whole_raster_binary(), json).out, success_json(out, 4096, 3072));
      const Bytes expected = read_file(out);
      ASSERT_EQ(unlink(out.c_str()), 0);
      StreamSetup limited;
      limited.address_space_limit = limit;
      EXPECT_EQ(run_program_as(whole_raster_binary(), json, limited).out,
                failure_json("底图读取失败: Memory limit exceeded"));
      ProgramRun run = run_program_as("", json, limited);
      EXPECT_EQ(run.out, success_json(out, 4096, 3072));
      EXPECT_TRUE(read_file(out) == expected);
      unlink(out.c_str());
    }
  }
}

}  // namespace
