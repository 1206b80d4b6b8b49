#include "output/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "pipeline/path_name.h"

namespace {

// ---- the named temporary file and the signals that end a run ---------------

constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// The one piece of process-wide state: the named temporary file that a
// SIGTERM, SIGINT or SIGHUP removes before it ends the process, and the
// actions those signals had before. Changed only while the three signals are
// blocked, so the handler never sees it half set.
struct PendingTemporary {
  int directory_fd = -1;  // -1: no temporary file to remove
  char name[NAME_MAX + 1] = {};
  bool handled[3] = {};
  struct sigaction previous[3] = {};
};
PendingTemporary pending;

void remove_temporary_and_end(int signal_number) {
  if (pending.directory_fd >= 0) ::unlinkat(pending.directory_fd, pending.name, 0);
  // Ends by the same signal with its default action, so the exit status
  // stays the signal's.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

sigset_t block_ending_signals() {
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : ENDING_SIGNALS) sigaddset(&ending, signal_number);
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  return previous;
}

void restore_signal_mask(const sigset_t& previous) { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }

// With the ending signals blocked. A signal the process ignores stays ignored.
void remember_temporary(int directory_fd, const std::string& name) {
  std::memcpy(pending.name, name.c_str(), name.size() + 1);
  pending.directory_fd = directory_fd;
  struct sigaction handler {};
  handler.sa_handler = remove_temporary_and_end;
  sigemptyset(&handler.sa_mask);
  for (int signal_number : ENDING_SIGNALS) sigaddset(&handler.sa_mask, signal_number);
  for (int i = 0; i < 3; ++i) {
    ::sigaction(ENDING_SIGNALS[i], nullptr, &pending.previous[i]);
    pending.handled[i] = pending.previous[i].sa_handler != SIG_IGN;
    if (pending.handled[i]) ::sigaction(ENDING_SIGNALS[i], &handler, nullptr);
  }
}

// With the ending signals blocked.
void forget_temporary() {
  for (int i = 0; i < 3; ++i)
    if (pending.handled[i]) ::sigaction(ENDING_SIGNALS[i], &pending.previous[i], nullptr);
  pending.directory_fd = -1;
}

// ---- names ---------------------------------------------------------------------

// Six letters or digits, different on every call.
std::string random_suffix(unsigned attempt) {
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) * 6364136223846793005ull ^
                             static_cast<unsigned long long>(::getpid()) << 20 ^ attempt;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(mix >>= 8);
  }
  std::string suffix;
  for (unsigned char b : bytes) suffix += ALPHABET[b % (sizeof ALPHABET - 1)];
  return suffix;
}

// ".<name>.velvane-XXXXXX"; names too long for a directory entry with the
// prefix and suffix get ".velvane-XXXXXX".
std::string temporary_name(const std::string& name, unsigned attempt) {
  std::string stem = name.size() + 16 <= NAME_MAX ? "." + name + ".velvane-" : ".velvane-";
  return stem + random_suffix(attempt);
}

// Tries fresh temporary names until `make` answers anything but EEXIST:
// 0 with the name in `made`, or the errno.
template <typename Make>
int with_fresh_name(const std::string& name, std::string& made, Make make) {
  int error = EEXIST;
  for (unsigned attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    std::string candidate = temporary_name(name, attempt);
    error = make(candidate);
    if (error == 0) made = candidate;
  }
  return error;
}

// ---- which file, and what it was ---------------------------------------------

struct Target {
  bool regular = true;        // false: written in place at the path as given
  std::string path;           // the file that receives the image: the path, or where its link points
  bool exists = false;
  struct stat old {};         // the existing file, when `exists`
};

std::variant<Target, int> choose_target(const std::string& path) {
  std::string_view last = name_after_last_separator(path);
  if (last.empty() || last == "." || last == "..") return Target{false, path};

  Target target{true, path};
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file is created; any other answer (a missing directory
    // above it, no search permission, a name too long) is what creating it
    // would have said.
    if (errno == ENOENT) return target;
    return errno;
  }
  if (S_ISLNK(info.st_mode)) {
    // Written through the link, as opening the path would: the link stays.
    if (::stat(path.c_str(), &info) != 0) return Target{false, path};
    if (S_ISREG(info.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return errno;
      target.path = resolved;
      std::free(resolved);
    }
  }
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return Target{false, path};
  // An existing file that could not be opened for writing is not replaced either.
  if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  target.exists = true;
  target.old = info;
  return target;
}

// The permission bits of a file that replaces `old` and came to be owned by
// `owner` and `group`. With owner and group kept they are the old bits.
// Otherwise whoever falls into another class than before (the old owner,
// members of the old or the new group) gets no more than both of its
// classes allowed. The new owner is this process, which wrote the bytes.
// Set-user-ID and set-group-ID are never carried over, as writing the file
// in place would clear them too.
mode_t replacing_mode(const struct stat& old, uid_t owner, gid_t group) {
  const mode_t user = (old.st_mode >> 6) & 7, group_bits = (old.st_mode >> 3) & 7, other = old.st_mode & 7;
  mode_t new_group = group_bits, new_other = other;
  if (owner != old.st_uid) {
    new_group &= user;
    new_other &= user;
  }
  if (group != old.st_gid) {
    new_group &= other;
    new_other &= group_bits;
  }
  return user << 6 | new_group << 3 | new_other;
}

// The POSIX access ACL, as the kernel stores it in an extended attribute.
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// The old file's access ACL, empty when it has none (or the file system
// keeps none).
std::vector<char> access_acl_of(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    ssize_t size = ::getxattr(path.c_str(), ACCESS_ACL, nullptr, 0);
    if (size <= 0) return {};
    std::vector<char> acl(static_cast<std::size_t>(size));
    size = ::getxattr(path.c_str(), ACCESS_ACL, acl.data(), acl.size());
    if (size >= 0) {
      acl.resize(static_cast<std::size_t>(size));
      return acl;
    }
    if (errno != ERANGE) return {};  // ERANGE: it grew meanwhile
  }
  return {};
}

// Gives a new file the old file's owner and group where the process may, and
// then the permission bits that go with what it got: 0 or the errno. An ACL
// the new file inherited from its directory's default is not the old file's
// and goes; the old file's own ACL is copied when owner and group were kept.
// Its entries name users and groups the bits alone cannot express, so with
// another owner or group only the owner keeps access.
int take_old_attributes(int fd, const std::string& old_path, const struct stat& old) {
  (void)::fremovexattr(fd, ACCESS_ACL);
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  struct stat now;
  if (::fstat(fd, &now) != 0) return errno;
  const bool kept = now.st_uid == old.st_uid && now.st_gid == old.st_gid;
  const std::vector<char> acl = access_acl_of(old_path);
  mode_t mode = replacing_mode(old, now.st_uid, now.st_gid);
  if (!acl.empty() && !kept) mode &= 0700;
  // The list goes on while the file is still private: it sets the bits to
  // the old ones itself, whereas the bits alone would give the owning group
  // the mask's permissions until the list arrived.
  if (!acl.empty() && kept && ::fsetxattr(fd, ACCESS_ACL, acl.data(), acl.size(), 0) != 0) mode &= 0700;
  if (::fchmod(fd, mode) != 0) return errno;
  return 0;
}

// A sticky directory lets a process replace only its own files, unless it
// owns the directory or is privileged.
bool sticky_keeps_from_replacing(int directory_fd, const struct stat& old) {
  struct stat directory;
  if (::fstat(directory_fd, &directory) != 0 || !(directory.st_mode & S_ISVTX)) return false;
  uid_t self = ::geteuid();
  return self != 0 && self != old.st_uid && self != directory.st_uid;
}

// The directory cannot take a new file from this process.
bool directory_refuses(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The kernel or file system has no unnamed files: old kernels take O_TMPFILE
// as O_DIRECTORY and say EISDIR, file systems without it EOPNOTSUPP.
bool unnamed_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// An unnamed file is named through /proc/self/fd; without /proc only a
// privileged process can name it (AT_EMPTY_PATH).
bool can_name_unnamed() { return ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0; }

int link_unnamed(int fd, int directory_fd, const std::string& name) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, source.c_str(), directory_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
  if (error == ENOENT && ::linkat(fd, "", directory_fd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error;
}

// Gives back the blocks allocated past the end of a file written with
// allocate_ahead. A failure leaves them allocated, which nobody can read.
void release_blocks_past_end(const OutputFile& file) {
  if (!file.allocate_ahead) return;
  struct stat info;
  if (::fstat(file.fd, &info) == 0) (void)::ftruncate(file.fd, info.st_size);
}

void close_directory(OutputFile& file) {
  if (file.directory_fd >= 0) ::close(file.directory_fd);
  file.directory_fd = -1;
}

}  // namespace

std::variant<OutputFile, int> open_output_file(const std::string& path, TemporaryKind kind) {
  if (path.find('\0') != std::string::npos) return EINVAL;  // no system call could name it
  std::variant<Target, int> chosen = choose_target(path);
  if (const int* error = std::get_if<int>(&chosen)) return *error;
  const Target& target = std::get<Target>(chosen);

  OutputFile file;
  if (!target.regular && kind == TemporaryKind::UnnamedOnly) return EOPNOTSUPP;
  if (!target.regular) {
    file.fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return errno;
    return file;
  }

  file.name = name_after_last_separator(target.path);
  std::string directory = target.path.substr(0, target.path.size() - file.name.size());
  if (directory.empty()) directory = ".";
  file.replacing = target.exists;
  file.directory_fd = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (file.directory_fd < 0) return errno;

  // Replacing: private until it has the old file's attributes. New: the
  // permissions of any new file, 0666 less the umask.
  const mode_t creation_mode = target.exists ? 0600 : 0666;
  int error = EOPNOTSUPP;
  if (target.exists && sticky_keeps_from_replacing(file.directory_fd, target.old)) {
    error = EPERM;
  } else {
    if (kind != TemporaryKind::Named && can_name_unnamed()) {
      file.fd = ::openat(file.directory_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode);
      file.mode = OutputFile::Mode::Unnamed;
      error = file.fd >= 0 ? 0 : errno;
    }
    if (error != 0 && unnamed_unsupported(error) && kind != TemporaryKind::UnnamedOnly) {
      sigset_t mask = block_ending_signals();
      error = with_fresh_name(file.name, file.temporary, [&](const std::string& candidate) {
        file.fd = ::openat(file.directory_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           creation_mode);
        return file.fd >= 0 ? 0 : errno;
      });
      if (error == 0) remember_temporary(file.directory_fd, file.temporary);
      restore_signal_mask(mask);
      file.mode = OutputFile::Mode::Named;
    }
  }
  if (error != 0) {
    file.temporary.clear();
    // No new file beside it, but the existing one may be written: in place.
    if (!target.exists || !directory_refuses(error) || kind == TemporaryKind::UnnamedOnly) {
      close_directory(file);
      return error;
    }
    file.mode = OutputFile::Mode::InPlace;
    // O_CREAT as for any output, so that the kernel's guard against writing
    // another user's file in a shared sticky directory (fs.protected_regular)
    // judges this open too.
    file.fd = ::openat(file.directory_fd, file.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    error = file.fd >= 0 ? 0 : errno;
    close_directory(file);
    if (error != 0) return error;
    return file;
  }
  if (target.exists) {
    file.allocate_ahead = true;
    file.old_size = static_cast<unsigned long long>(target.old.st_size);
    if (int attributes_error = take_old_attributes(file.fd, target.path, target.old)) {
      abandon_output_file(file);
      return attributes_error;
    }
  }
  return file;
}

int finish_output_file(OutputFile& file) {
  int error = 0;
  switch (file.mode) {
    case OutputFile::Mode::InPlace:
      if (::close(file.fd) != 0) error = errno;
      break;
    case OutputFile::Mode::Unnamed: {
      // The name appears only now. A new file is linked under its own name at
      // once; a replacing one under a temporary name that the rename takes
      // over the old file, with the ending signals held back between the two
      // so that they cannot leave the temporary name behind.
      release_blocks_past_end(file);
      sigset_t mask = block_ending_signals();
      error = file.replacing ? EEXIST : link_unnamed(file.fd, file.directory_fd, file.name);
      if (error == EEXIST) {
        std::string temporary;
        error = with_fresh_name(file.name, temporary, [&](const std::string& candidate) {
          return link_unnamed(file.fd, file.directory_fd, candidate);
        });
        if (error == 0 && ::renameat(file.directory_fd, temporary.c_str(), file.directory_fd, file.name.c_str()) != 0) {
          error = errno;
          ::unlinkat(file.directory_fd, temporary.c_str(), 0);
        }
      }
      restore_signal_mask(mask);
      // Every write has been answered already; closing an unnamed local
      // file has nothing left to report.
      ::close(file.fd);
      break;
    }
    case OutputFile::Mode::Named: {
      release_blocks_past_end(file);
      if (::close(file.fd) != 0) error = errno;
      sigset_t mask = block_ending_signals();
      if (error == 0 && ::renameat(file.directory_fd, file.temporary.c_str(), file.directory_fd, file.name.c_str()) != 0)
        error = errno;
      if (error != 0) ::unlinkat(file.directory_fd, file.temporary.c_str(), 0);
      forget_temporary();
      restore_signal_mask(mask);
      break;
    }
  }
  file.fd = -1;
  close_directory(file);
  return error;
}

void abandon_output_file(OutputFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (file.mode == OutputFile::Mode::Named && !file.temporary.empty()) {
    sigset_t mask = block_ending_signals();
    ::unlinkat(file.directory_fd, file.temporary.c_str(), 0);
    forget_temporary();
    restore_signal_mask(mask);
  }
  close_directory(file);
}
