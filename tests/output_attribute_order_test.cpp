// The order in which a replacing file takes the old file's attributes: at no
// moment may it be readable by anyone the old file kept out. A named
// temporary file can be opened by others while it takes them, and an open
// descriptor keeps its access, so the state between two steps counts too.
//
// This program puts its own fsetxattr in front of the C library's (the
// velvane code linked into it calls this one) to see the file at the moment
// its access ACL is set.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <dlfcn.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output/output_file.h"
#include "support/run_program.h"

namespace {

// The permission bits of each file whose access ACL was set, just before.
int acl_calls = 0;
mode_t mode_before_acl = 0;

}  // namespace

extern "C" int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  using Real = int (*)(int, const char*, const void*, size_t, int);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsetxattr"));
  if (std::string(name) == "system.posix_acl_access") {
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      ++acl_calls;
      mode_before_acl = info.st_mode & 07777;
    }
  }
  return real(fd, name, value, size, flags);
}

namespace {

// A POSIX ACL as the kernel stores it: version 2, then entries of tag,
// permissions and id (little-endian 16, 16 and 32 bits).
std::string acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string bytes("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : entries) {
    bytes += static_cast<char>(tag);
    bytes += static_cast<char>(tag >> 8);
    bytes += static_cast<char>(perm);
    bytes += static_cast<char>(perm >> 8);
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>(id >> (8 * i));
  }
  return bytes;
}
constexpr std::uint32_t USER_OBJ = 1, USER = 2, GROUP_OBJ = 4, MASK = 0x10, OTHER = 0x20, NO_ID = 0xffffffff;

TEST(OutputAttributeOrder, AReplacingFileIsNeverReadableByTheOwningGroupWhileItTakesTheOldList) {
  const std::string dir = make_temp_dir();
  const std::string path = dir + "/old.png";
  write_file(path, "old");
  // Owner rw, user 1234 r, the owning group nothing: the mode shows the
  // mask as group bits (0640), though the group may not read.
  const std::string acl = acl_bytes({{USER_OBJ, 6, NO_ID}, {USER, 4, 1234}, {GROUP_OBJ, 0, NO_ID},
                                     {MASK, 4, NO_ID}, {OTHER, 0, NO_ID}});
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    remove_tree(dir);
    GTEST_SKIP() << "no ACLs on this file system";
  }
  for (TemporaryKind kind : {TemporaryKind::Named, TemporaryKind::Unnamed}) {
    acl_calls = 0;
    OsResult<OutputFile> opened = open_output_file(path, kind);
    ASSERT_TRUE(opened.ok()) << opened.error;
    OutputFile& file = opened.value;
    EXPECT_EQ(acl_calls, 1);
    EXPECT_EQ(mode_before_acl & 077, 0u) << std::oct << mode_before_acl;
    struct stat info {};
    ASSERT_EQ(::fstat(file.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << std::oct << (info.st_mode & 07777);
    char copied[64];
    ssize_t size = ::fgetxattr(file.fd, "system.posix_acl_access", copied, sizeof copied);
    EXPECT_EQ(std::string(copied, size > 0 ? static_cast<std::size_t>(size) : 0), acl);
    abandon_output_file(file);
  }
  EXPECT_EQ(read_file(path), "old");
  remove_tree(dir);
}

}  // namespace
