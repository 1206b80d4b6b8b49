#include "output/output_file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "base/path_name.h"

namespace {

// ---- the named temporary file and the signals that end a run ---------------

// Whether a signal's default action ends the process. SIGKILL does, but
// cannot be caught; the rest are ignored or stop or continue the process.
bool ends_process(int signal_number) {
  switch (signal_number) {
    case SIGKILL: case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
      return false;
    default:
      return true;
  }
}

// Every signal that ends the process and can be caught, real-time signals
// included (those the C library keeps for itself are left out by sigaddset).
sigset_t ending_signals() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number)
    if (ends_process(signal_number)) sigaddset(&ending, signal_number);
  return ending;
}

// The one piece of process-wide state: the named temporary file that a
// signal ending the process removes first, and the actions those signals had
// before. Changed only while the ending signals are blocked, so the handler
// never sees it half set. `name` is the path for unlinkat from
// `directory_fd`: a bare name there, or the whole path from AT_FDCWD.
struct PendingTemporary {
  bool active = false;
  int directory_fd = AT_FDCWD;
  char name[PATH_MAX + 1] = {};
  bool handled[NSIG] = {};
  struct sigaction previous[NSIG] = {};
};
PendingTemporary pending;

void remove_temporary_and_end(int signal_number) {
  if (pending.active) ::unlinkat(pending.directory_fd, pending.name, 0);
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
  sigset_t ending = ending_signals(), previous;
  ::sigprocmask(SIG_BLOCK, &ending, &previous);
  return previous;
}

void restore_signal_mask(const sigset_t& previous) { ::sigprocmask(SIG_SETMASK, &previous, nullptr); }

// With the ending signals blocked. Only signals at their default action get
// the handler: one the process ignores stays ignored, and one with a handler
// of its own (a sanitizer's) does not end the process by itself.
void remember_temporary(int directory_fd, const std::string& name) {
  if (name.size() >= sizeof pending.name) return;  // longer than any path the kernel takes
  std::memcpy(pending.name, name.c_str(), name.size() + 1);
  pending.directory_fd = directory_fd;
  pending.active = true;
  struct sigaction handler {};
  handler.sa_handler = remove_temporary_and_end;
  handler.sa_mask = ending_signals();
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    pending.handled[signal_number] = false;
    if (!ends_process(signal_number) || ::sigaction(signal_number, nullptr, &pending.previous[signal_number]) != 0)
      continue;
    const struct sigaction& before = pending.previous[signal_number];
    if ((before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL) continue;
    pending.handled[signal_number] = ::sigaction(signal_number, &handler, nullptr) == 0;
  }
}

// With the ending signals blocked.
void forget_temporary() {
  for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
    if (pending.handled[signal_number]) ::sigaction(signal_number, &pending.previous[signal_number], nullptr);
    pending.handled[signal_number] = false;
  }
  pending.active = false;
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

OsResult<Target> choose_target(const std::string& path) {
  std::string_view last = name_after_last_separator(path);
  if (last.empty() || last == "." || last == "..") return Target{false, path};

  Target target{true, path};
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file is created; any other answer (a missing directory
    // above it, no search permission, a name too long) is what creating it
    // would have said.
    if (errno == ENOENT) return target;
    return OsError{errno};
  }
  if (S_ISLNK(info.st_mode)) {
    // Written through the link, as opening the path would: the link stays.
    if (::stat(path.c_str(), &info) != 0) return Target{false, path};
    if (S_ISREG(info.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return OsError{errno};
      target.path = resolved;
      std::free(resolved);
    }
  }
  if (S_ISDIR(info.st_mode)) return OsError{EISDIR};
  if (!S_ISREG(info.st_mode)) return Target{false, path};
  // An existing file that could not be opened for writing is not replaced either.
  if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) return OsError{errno};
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
  // EPERM (not privileged, or not a member of the group) and EINVAL (an id
  // this user namespace cannot map) mean only that the owner or group stays
  // the process's own, which fstat reads back below; other errors end the write.
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM && errno != EINVAL) return errno;
    if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL) return errno;
  }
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

// ---- where the directory is reached --------------------------------------------

// The directory as a descriptor, or, without one (none was to be had), by its
// path from the working directory.
int at_directory(const OutputFile& file) { return file.directory_fd >= 0 ? file.directory_fd : AT_FDCWD; }
std::string at_name(const OutputFile& file, const std::string& name) {
  return file.directory_fd >= 0 ? name : file.directory + name;
}
std::string directory_path(const OutputFile& file) { return file.directory.empty() ? "." : file.directory; }

// The process may open no further file: the run goes on without the
// directory's descriptor.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

void close_directory(OutputFile& file) {
  if (file.directory_fd >= 0) ::close(file.directory_fd);
  file.directory_fd = -1;
}

// ---- what the names allow -------------------------------------------------------

// The append-only and immutable attributes (chattr +a, +i) of a file or
// directory, as statx reports them, or, where the file system does not say
// there, as its flags read through a descriptor held for a moment.
unsigned unchangeable_attributes(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &info) != 0) return 0;
  constexpr unsigned long long wanted = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  if ((info.stx_attributes_mask & wanted) == wanted) return static_cast<unsigned>(info.stx_attributes & wanted);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  int flags = 0;
  unsigned found = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    if (flags & FS_APPEND_FL) found |= STATX_ATTR_APPEND;
    if (flags & FS_IMMUTABLE_FL) found |= STATX_ATTR_IMMUTABLE;
  }
  ::close(fd);
  return found;
}

// An append-only or immutable directory keeps every name made in it: one
// linked there can be neither renamed over another nor removed again.
bool keeps_names(const std::string& directory) { return unchangeable_attributes(directory) != 0; }

// The old file's name cannot be taken by a rename: the file is append-only
// or immutable, or it is mounted there (a bind mount, as containers hand in a
// single file), which a rename onto it refuses with EBUSY and from another
// file system with EXDEV.
bool name_irreplaceable(const std::string& file_path, const std::string& directory) {
  if (unchangeable_attributes(file_path) != 0) return true;
  struct statx file {}, parent {};
  if (::statx(AT_FDCWD, file_path.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &file) != 0) return false;
  if ((file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (file.stx_attributes & STATX_ATTR_MOUNT_ROOT)) return true;
  // Not the device numbers: an overlay of layers on several file systems
  // gives its files those of their layers, its directories its own.
  if (::statx(AT_FDCWD, directory.c_str(), 0, STATX_BASIC_STATS | STATX_MNT_ID, &parent) != 0) return false;
  return (file.stx_mask & parent.stx_mask & STATX_MNT_ID) && file.stx_mnt_id != parent.stx_mnt_id;
}

// A sticky directory lets a process replace only its own files, unless it
// owns the directory or is privileged.
bool sticky_keeps_from_replacing(const OutputFile& file, const struct stat& old) {
  struct stat directory;
  if (::fstatat(at_directory(file), at_name(file, ".").c_str(), &directory, 0) != 0 || !(directory.st_mode & S_ISVTX))
    return false;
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

int link_unnamed(int fd, const OutputFile& file, const std::string& name) {
  std::string source = "/proc/self/fd/" + std::to_string(fd);
  const std::string target = at_name(file, name);
  if (::linkat(AT_FDCWD, source.c_str(), at_directory(file), target.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
  if (error == ENOENT && ::linkat(fd, "", at_directory(file), target.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return error;
}

int rename_in_directory(const OutputFile& file, const std::string& from, const std::string& to) {
  return ::renameat(at_directory(file), at_name(file, from).c_str(), at_directory(file), at_name(file, to).c_str()) == 0
             ? 0
             : errno;
}

void unlink_in_directory(const OutputFile& file, const std::string& name) {
  ::unlinkat(at_directory(file), at_name(file, name).c_str(), 0);
}

// Gives back the blocks allocated past the end of a file written with
// allocate_ahead: 0 or the errno. The file system failing to do so fails the
// save, before the file gets its name.
int release_blocks_past_end(const OutputFile& file) {
  if (!file.allocate_ahead) return 0;
  struct stat info;
  if (::fstat(file.fd, &info) != 0 || ::ftruncate(file.fd, info.st_size) != 0) return errno;
  return 0;
}

// ---- opening ----------------------------------------------------------------

// The existing file opened for writing where it is. O_CREAT as for any
// output, so that the kernel's guard against writing another user's file in
// a shared sticky directory (fs.protected_regular) judges this open too.
OsResult<OutputFile> open_in_place(OutputFile file) {
  file.mode = OutputFile::Mode::InPlace;
  file.temporary.clear();
  file.fd = ::openat(at_directory(file), at_name(file, file.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                     0666);
  const int error = file.fd >= 0 ? 0 : errno;
  close_directory(file);
  if (error != 0) return OsError{error};
  return file;
}

// A new file beside the target: unnamed, or under a fresh temporary name.
// 0 with file.fd open, or the errno.
int open_beside(OutputFile& file, const Target& target, TemporaryKind kind) {
  // Replacing: private until it has the old file's attributes. New: the
  // permissions of any new file, 0666 less the umask.
  const mode_t creation_mode = target.exists ? 0600 : 0666;
  if (target.exists && sticky_keeps_from_replacing(file, target.old)) return EPERM;
  int error = EOPNOTSUPP;
  if (kind != TemporaryKind::Named && can_name_unnamed()) {
    file.fd = ::openat(at_directory(file), at_name(file, ".").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, creation_mode);
    file.mode = OutputFile::Mode::Unnamed;
    error = file.fd >= 0 ? 0 : errno;
  }
  if (error != 0 && unnamed_unsupported(error) && kind != TemporaryKind::UnnamedOnly) {
    // A temporary name in a directory that keeps its names would stay for
    // good: refused as the rename would have been.
    if (file.names_kept) return EPERM;
    sigset_t mask = block_ending_signals();
    error = with_fresh_name(file.name, file.temporary, [&](const std::string& candidate) {
      file.fd = ::openat(at_directory(file), at_name(file, candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                         creation_mode);
      return file.fd >= 0 ? 0 : errno;
    });
    if (error == 0) remember_temporary(at_directory(file), at_name(file, file.temporary));
    restore_signal_mask(mask);
    file.mode = OutputFile::Mode::Named;
  }
  if (error != 0) file.temporary.clear();
  return error;
}

}  // namespace

OsResult<OutputFile> open_output_file(const std::string& path, TemporaryKind kind) {
  if (holds_nul(path)) return OsError{EINVAL};  // no system call could name it
  OsResult<Target> chosen = choose_target(path);
  if (!chosen.ok()) return OsError{chosen.error};
  const Target& target = chosen.value;

  OutputFile file;
  // UnnamedOnly touches nothing it would not make an unnamed file for.
  if (!target.regular && kind == TemporaryKind::UnnamedOnly) return OsError{EOPNOTSUPP};
  if (!target.regular) {
    file.fd = ::open(target.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (file.fd < 0) return OsError{errno};
    return file;
  }

  file.name = name_after_last_separator(target.path);
  file.directory = target.path.substr(0, target.path.size() - file.name.size());
  file.replacing = target.exists;
  file.names_kept = keeps_names(directory_path(file));
  // A name that no rename could replace: the file is written where it is.
  if (target.exists && (file.names_kept || name_irreplaceable(target.path, directory_path(file)))) {
    if (kind == TemporaryKind::UnnamedOnly) return OsError{EOPNOTSUPP};
    return open_in_place(std::move(file));
  }

  // The directory's descriptor where one is to be had, and the new file;
  // where the two take more descriptors than the process may hold, the new
  // file alone, the directory reached by its path.
  file.directory_fd = ::open(directory_path(file).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (file.directory_fd < 0 && !out_of_descriptors(errno)) return OsError{errno};
  int error = open_beside(file, target, kind);
  if (error != 0 && out_of_descriptors(error) && file.directory_fd >= 0) {
    close_directory(file);
    error = open_beside(file, target, kind);
  }
  if (error != 0) {
    // No new file beside it, but the existing one may be written: in place.
    if (target.exists && directory_refuses(error) && kind != TemporaryKind::UnnamedOnly)
      return open_in_place(std::move(file));
    close_directory(file);
    return OsError{error};
  }
  if (target.exists) {
    file.allocate_ahead = true;
    file.old_size = static_cast<unsigned long long>(target.old.st_size);
    file.old_allocated = static_cast<unsigned long long>(target.old.st_blocks) * 512;
    if (int attributes_error = take_old_attributes(file.fd, target.path, target.old)) {
      abandon_output_file(file);
      return OsError{attributes_error};
    }
  }
  return file;
}

OsResult<void> finish_output_file(OutputFile& file) {
  int error = 0;
  switch (file.mode) {
    case OutputFile::Mode::InPlace:
      if (::close(file.fd) != 0) error = errno;
      break;
    case OutputFile::Mode::Unnamed: {
      // The name appears only now. A new file is linked under its own name at
      // once; a replacing one under a temporary name that the rename takes
      // over the old file, with the ending signals held back between the two
      // so that they cannot leave the temporary name behind. In a directory
      // that keeps its names a new file is only ever linked under its own.
      error = release_blocks_past_end(file);
      sigset_t mask = block_ending_signals();
      if (error == 0) error = file.replacing ? EEXIST : link_unnamed(file.fd, file, file.name);
      if (error == EEXIST && !file.names_kept) {
        std::string temporary;
        error = with_fresh_name(file.name, temporary, [&](const std::string& candidate) {
          return link_unnamed(file.fd, file, candidate);
        });
        if (error == 0 && (error = rename_in_directory(file, temporary, file.name)) != 0)
          unlink_in_directory(file, temporary);
      }
      restore_signal_mask(mask);
      // Every write has been answered already; closing an unnamed local
      // file has nothing left to report.
      ::close(file.fd);
      break;
    }
    case OutputFile::Mode::Named: {
      error = release_blocks_past_end(file);
      if (::close(file.fd) != 0 && error == 0) error = errno;
      sigset_t mask = block_ending_signals();
      if (error == 0) error = rename_in_directory(file, file.temporary, file.name);
      if (error != 0) unlink_in_directory(file, file.temporary);
      forget_temporary();
      restore_signal_mask(mask);
      break;
    }
  }
  file.fd = -1;
  close_directory(file);
  if (error != 0) return OsError{error};
  return {};
}

void abandon_output_file(OutputFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
  if (file.mode == OutputFile::Mode::Named && !file.temporary.empty()) {
    sigset_t mask = block_ending_signals();
    unlink_in_directory(file, file.temporary);
    forget_temporary();
    restore_signal_mask(mask);
  }
  close_directory(file);
}
