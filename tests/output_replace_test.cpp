// How whole runs create and replace the output file, seen on disk
// afterwards: names in the directory, bytes, modes, owners. Permission checks
// do not apply to root, so the cases about them run the program as nobody
// (65534), which needs the tests themselves to run as root.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdint>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output/encode_png.h"
#include "support/run_program.h"

namespace {

constexpr int NOBODY = 65534;

std::string png_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaRaster image = make_raster(width, height);
  for (std::uint8_t& byte : image.pixels) {
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  ByteSink sink;
  if (!encode_png(image, sink).ok() || !sink_flush(sink)) return "";
  return std::string(sink.memory.begin(), sink.memory.end());
}

// `out_text` goes into the request as it stands, so it may hold JSON escapes.
std::string request(const std::string& dir, const std::string& out_text) {
  return R"({"op":"compose","base":)" + json_string(dir + "/base.png") + R"(,"person":)" +
         json_string(dir + "/person.png") + R"(,"out":")" + out_text + R"(","box":{"x":0.25,"y":0.25,"w":0.5,"h":0.5}})";
}

std::string success(const std::string& out) {
  return R"({"engine":"velvane/0.1.0","height":24,"ok":true,"out":)" + json_string(out) + R"(,"width":40})" "\n";
}

struct Attributes {
  unsigned mode = 0;  // permission bits
  unsigned uid = 0, gid = 0;
  ino_t inode = 0;
  bool operator==(const Attributes&) const = default;
};

Attributes attributes_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {static_cast<unsigned>(info.st_mode & 07777), info.st_uid, info.st_gid, info.st_ino};
}

std::string describe(const Attributes& a) {
  char text[64];
  std::snprintf(text, sizeof text, "%04o %u:%u", a.mode, a.uid, a.gid);
  return text;
}

void make_file(const std::string& path, const std::string& bytes, unsigned uid, unsigned gid, unsigned mode) {
  write_file(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class OutputReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ::chmod(dir_.c_str(), 0755);  // reachable for runs as nobody
    write_file(dir_ + "/base.png", png_bytes(40, 24, 1));
    write_file(dir_ + "/person.png", png_bytes(12, 9, 2));
    // The image every successful run here writes.
    ProgramRun run = run_velvane(request(dir_, dir_ + "/reference.png"));
    ASSERT_EQ(run.out, success(dir_ + "/reference.png"));
    image_ = read_file(dir_ + "/reference.png");
    ASSERT_GT(image_.size(), 100u);
  }
  void TearDown() override { remove_tree(dir_); }
  // A directory for one case, with the given owner and mode.
  std::string work_dir(const std::string& name, unsigned uid, unsigned mode) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chown(path.c_str(), uid, ::getegid()), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  bool as_root() const { return ::geteuid() == 0; }
  std::string dir_, image_;
};

TEST_F(OutputReplace, NulInTheOutputPathReachesNoSystemCall) {
  const std::string w = work_dir("w", ::geteuid(), 0755);
  write_file(w + "/victim.conf", "secret");
  struct Case {
    std::string out;  // after the directory, as JSON text
    std::string reason;
  };
  const Case cases[] = {
      {"victim.conf\\u0000.png", "保存输出失败: file name contained an unexpected NUL byte"},
      {"x\\u0000.png", "保存输出失败: file name contained an unexpected NUL byte"},
      {"x\\u0000.gif", "保存输出失败: file name contained an unexpected NUL byte"},
      {"x\\u0000.jpg", "保存输出失败: file name contained an unexpected NUL byte"},
      {"sub\\u0000dir/x.png", "创建输出目录失败: file name contained an unexpected NUL byte"},
      {"new/a\\u0000b/x.png", "创建输出目录失败: file name contained an unexpected NUL byte"},
      {"victim.conf\\u0000/x.png", "创建输出目录失败: file name contained an unexpected NUL byte"},
      // The extension rules come first.
      {"x\\u0000.txt", "保存输出失败: The file extension `.\"txt\"` was not recognized as an image format"},
      {"new/x\\u0000", "保存输出失败: The image format could not be determined"},
  };
  for (const Case& c : cases) {
    ProgramRun run = run_velvane(request(dir_, w + "/" + c.out));
    EXPECT_EQ(run.out, failure_json(c.reason)) << c.out;
    EXPECT_EQ(run.status, 1) << c.out;
    EXPECT_EQ(run.err, "");
  }
  // "new/x\u0000" made its directory (the name holds the NUL); nothing else appeared.
  EXPECT_EQ(names_in(w), (std::set<std::string>{"victim.conf", "new"}));
  EXPECT_EQ(names_in(w + "/new"), std::set<std::string>{});
  EXPECT_EQ(read_file(w + "/victim.conf"), "secret");
}

TEST_F(OutputReplace, AReplacedFileKeepsItsOwnerGroupAndNeverWidens) {
  if (!as_root()) GTEST_SKIP() << "needs root to run the program as another user";
  struct Case {
    std::string name;
    bool exists;
    unsigned uid, gid, mode;        // the old file
    int run_as;                     // user and group of the run (-1: root)
    std::vector<unsigned> groups;   // its supplementary groups
    int umask;
    Attributes expected;            // mode, owner, group afterwards
  };
  const Case cases[] = {
      // Owner and group kept: the old bits, however narrow or wide.
      {"private.png", true, NOBODY, NOBODY, 0600, NOBODY, {}, 022, {0600, NOBODY, NOBODY}},
      {"open.png", true, NOBODY, NOBODY, 0666, NOBODY, {}, 077, {0666, NOBODY, NOBODY}},
      {"team.png", true, NOBODY, 100, 0640, NOBODY, {100}, 022, {0640, NOBODY, 100}},
      {"setid.png", true, NOBODY, NOBODY, 06755, NOBODY, {}, 022, {0755, NOBODY, NOBODY}},
      // The group cannot be kept: its members now count as others, and
      // others get no more than the old group had.
      {"shared.png", true, NOBODY, 0, 0640, NOBODY, {}, 022, {0600, NOBODY, NOBODY}},
      {"wide.png", true, NOBODY, 0, 0664, NOBODY, {}, 022, {0644, NOBODY, NOBODY}},
      // Nor the owner: the old owner gets no more than before either.
      {"theirs.png", true, 0, 0, 0602, NOBODY, {}, 022, {0600, NOBODY, NOBODY}},
      {"theirs-open.png", true, 0, 0, 0666, NOBODY, {}, 022, {0666, NOBODY, NOBODY}},
      // Root keeps any owner.
      {"kept.png", true, NOBODY, 100, 0640, -1, {}, 022, {0640, NOBODY, 100}},
      // A new file: 0666 less the umask.
      {"new.png", false, 0, 0, 0, NOBODY, {}, 027, {0640, NOBODY, NOBODY}},
      {"new-group.png", false, 0, 0, 0, NOBODY, {}, 002, {0664, NOBODY, NOBODY}},
  };
  const std::string w = work_dir("w", NOBODY, 0755);
  std::set<std::string> expected_names;
  for (const Case& c : cases) {
    const std::string path = w + "/" + c.name;
    if (c.exists) make_file(path, "the old contents, longer than nothing", c.uid, c.gid, c.mode);
    expected_names.insert(c.name);
    StreamSetup setup;
    setup.user = c.run_as;
    setup.group = c.run_as;
    setup.groups = c.groups;
    setup.umask = c.umask;
    ProgramRun run = run_velvane_with(request(dir_, path), setup);
    EXPECT_EQ(run.out, success(path)) << c.name;
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(read_file(path), image_) << c.name;
    Attributes got = attributes_of(path);
    got.inode = 0;
    EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
  }
  EXPECT_EQ(names_in(w), expected_names);
}

TEST_F(OutputReplace, WhereTheDirectoryTakesNoNewFileAWritableOneIsWrittenInPlace) {
  if (!as_root()) GTEST_SKIP() << "needs root to run the program as another user";
  StreamSetup nobody;
  nobody.user = NOBODY;
  nobody.group = NOBODY;
  nobody.umask = 022;
  const std::string old_bytes(100000, 'z');  // longer than the image: truncated

  // A directory nobody may not write.
  const std::string locked = work_dir("locked", 0, 0555);
  make_file(locked + "/mine.png", old_bytes, NOBODY, NOBODY, 0600);
  make_file(locked + "/open.png", old_bytes, 0, 0, 0666);
  make_file(locked + "/readonly.png", "read only", 0, 0, 0644);
  // A sticky directory, where nobody may replace only its own files.
  const std::string sticky = work_dir("sticky", 0, 01777);
  make_file(sticky + "/root.png", old_bytes, 0, 0, 0646);
  make_file(sticky + "/own.png", old_bytes, NOBODY, NOBODY, 0640);

  struct Case {
    std::string path;
    std::string result;  // "" for success
    bool same_inode;
    Attributes expected;
  };
  const Case cases[] = {
      {locked + "/mine.png", "", true, {0600, NOBODY, NOBODY}},
      {locked + "/open.png", "", true, {0666, 0, 0}},
      {locked + "/readonly.png", "保存输出失败: Permission denied (os error 13)", true, {0644, 0, 0}},
      {locked + "/new.png", "保存输出失败: Permission denied (os error 13)", false, {}},
      {sticky + "/root.png", "", true, {0646, 0, 0}},
      {sticky + "/own.png", "", false, {0640, NOBODY, NOBODY}},  // its own: replaced
  };
  for (const Case& c : cases) {
    const Attributes before = attributes_of(c.path);
    ProgramRun run = run_velvane_with(request(dir_, c.path), nobody);
    EXPECT_EQ(run.out, c.result.empty() ? success(c.path) : failure_json(c.result)) << c.path;
    EXPECT_EQ(run.status, c.result.empty() ? 0 : 1) << c.path;
    Attributes after = attributes_of(c.path);
    if (c.result.empty()) {
      EXPECT_EQ(read_file(c.path), image_) << c.path;
    }
    EXPECT_EQ(before.inode != 0 && after.inode == before.inode, c.same_inode) << c.path;
    after.inode = 0;
    EXPECT_EQ(describe(after), describe(c.expected)) << c.path;
  }
  EXPECT_EQ(read_file(locked + "/readonly.png"), "read only");
  EXPECT_EQ(names_in(locked), (std::set<std::string>{"mine.png", "open.png", "readonly.png"}));
  EXPECT_EQ(names_in(sticky), (std::set<std::string>{"root.png", "own.png"}));
}

TEST_F(OutputReplace, InPlaceTheKernelGuardOfSharedStickyDirectoriesHolds) {
  if (!as_root()) GTEST_SKIP() << "needs root to run the program as another user";
  // fs.protected_regular 1 or 2 refuses opens with O_CREAT of another
  // user's file in a world-writable sticky directory owned by a third.
  std::string level = read_file("/proc/sys/fs/protected_regular");
  if (level.empty() || level[0] == '0') GTEST_SKIP() << "fs.protected_regular is off on this machine";
  const std::string sticky = work_dir("sticky", 0, 01777);
  // Planted by user 1234 for anyone who writes there to fill.
  make_file(sticky + "/planted.png", "planted", 1234, 1234, 0666);
  StreamSetup nobody;
  nobody.user = NOBODY;
  nobody.group = NOBODY;
  ProgramRun run = run_velvane_with(request(dir_, sticky + "/planted.png"), nobody);
  EXPECT_EQ(run.out, failure_json("保存输出失败: Permission denied (os error 13)"));
  EXPECT_EQ(read_file(sticky + "/planted.png"), "planted");
  EXPECT_EQ(names_in(sticky), std::set<std::string>{"planted.png"});
}

// A POSIX ACL as the kernel stores it in system.posix_acl_access or
// system.posix_acl_default: version 2, then entries of tag, permissions and
// id (little-endian 16, 16 and 32 bits). Each entry here is {tag, perm, id}.
std::string acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string bytes("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    const std::uint32_t words[3] = {tag, perm, id};
    bytes += static_cast<char>(words[0]);
    bytes += static_cast<char>(words[0] >> 8);
    bytes += static_cast<char>(words[1]);
    bytes += static_cast<char>(words[1] >> 8);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(words[2] >> (8 * i));
  }
  return bytes;
}
constexpr std::uint32_t USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20, NO_ID = 0xffffffff;

// "none", or the ACL's bytes.
std::string acl_of(const std::string& path, const char* name = "system.posix_acl_access") {
  char buffer[256];
  ssize_t size = ::getxattr(path.c_str(), name, buffer, sizeof buffer);
  return size < 0 ? "none" : std::string(buffer, static_cast<std::size_t>(size));
}

TEST_F(OutputReplace, AnAccessListIsKeptOnlyWithOwnerAndGroup) {
  if (!as_root()) GTEST_SKIP() << "needs root to run the program as another user";
  // Owner rw, user 1234 r, nobody else: the mode shows the mask as group bits.
  const std::string reader = acl_bytes({{USER_OBJ, 6, NO_ID}, {USER, 4, 1234}, {GROUP_OBJ, 0, NO_ID},
                                        {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}});
  const std::string w = work_dir("w", NOBODY, 0755);
  make_file(w + "/kept.png", "old", NOBODY, NOBODY, 0600);
  if (::setxattr((w + "/kept.png").c_str(), "system.posix_acl_access", reader.data(), reader.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs on this file system";
  make_file(w + "/regrouped.png", "old", NOBODY, 0, 0600);
  ASSERT_EQ(::setxattr((w + "/regrouped.png").c_str(), "system.posix_acl_access", reader.data(), reader.size(), 0), 0);
  // A directory whose default ACL lets user 1234 read every new file.
  const std::string inheriting = work_dir("inheriting", NOBODY, 0755);
  const std::string everyone_default = acl_bytes({{USER_OBJ, 7, NO_ID}, {USER, 7, 1234}, {GROUP_OBJ, 7, NO_ID},
                                                  {MASK, 7, NO_ID}, {OTHER, 7, NO_ID}});
  ASSERT_EQ(::setxattr(inheriting.c_str(), "system.posix_acl_default", everyone_default.data(),
                       everyone_default.size(), 0), 0);
  make_file(inheriting + "/plain.png", "old", NOBODY, NOBODY, 0600);
  ::removexattr((inheriting + "/plain.png").c_str(), "system.posix_acl_access");  // inherited when made
  ASSERT_EQ(acl_of(inheriting + "/plain.png"), "none");

  struct Case {
    std::string path;
    std::string acl;
    Attributes expected;
  };
  const Case cases[] = {
      {w + "/kept.png", reader, {0640, NOBODY, NOBODY}},
      // Group 0 cannot be kept: the list cannot be carried over, only the owner reads.
      {w + "/regrouped.png", "none", {0600, NOBODY, NOBODY}},
      // What the directory would give a new file is not the old file's.
      {inheriting + "/plain.png", "none", {0600, NOBODY, NOBODY}},
  };
  StreamSetup nobody;
  nobody.user = NOBODY;
  nobody.group = NOBODY;
  for (const Case& c : cases) {
    ProgramRun run = run_velvane_with(request(dir_, c.path), nobody);
    EXPECT_EQ(run.out, success(c.path)) << c.path;
    EXPECT_EQ(read_file(c.path), image_) << c.path;
    EXPECT_EQ(acl_of(c.path), c.acl) << c.path;
    Attributes got = attributes_of(c.path);
    got.inode = 0;
    EXPECT_EQ(describe(got), describe(c.expected)) << c.path;
  }
  EXPECT_EQ(names_in(w), (std::set<std::string>{"kept.png", "regrouped.png"}));
  EXPECT_EQ(names_in(inheriting), std::set<std::string>{"plain.png"});
}

TEST_F(OutputReplace, ALinkIsWrittenThroughAndStays) {
  const std::string w = work_dir("w", ::geteuid(), 0755);
  const std::string real = work_dir("real", ::geteuid(), 0755);
  write_file(real + "/target.png", "old");
  ASSERT_EQ(::chmod((real + "/target.png").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("../real/target.png", (w + "/link.png").c_str()), 0);
  const std::string out = w + "/link.png";
  ProgramRun run = run_velvane(request(dir_, out));
  EXPECT_EQ(run.out, success(out));
  struct stat info {};
  ASSERT_EQ(::lstat(out.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  char link_text[64] = {};
  EXPECT_EQ(::readlink(out.c_str(), link_text, sizeof link_text - 1), 18);
  EXPECT_STREQ(link_text, "../real/target.png");
  EXPECT_EQ(read_file(real + "/target.png"), image_);
  Attributes target = attributes_of(real + "/target.png");
  target.inode = 0;
  EXPECT_EQ(describe(target), describe({0640, ::geteuid(), ::getegid()}));
  EXPECT_EQ(names_in(w), std::set<std::string>{"link.png"});
  EXPECT_EQ(names_in(real), std::set<std::string>{"target.png"});
}

}  // namespace
