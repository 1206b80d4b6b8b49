/*
 * Opens a path into a descriptor that one InputFile owns at a time, then reads from it either
 * directly or through a BufferedReader. The reader's unread bytes lie between start and end.
 * read_exact drains those first and only then goes to the descriptor, so bytes arrive in file
 * order. A read error stays in the reader and stops later refills.
 */
#include "base/path_name.h"
#include "pipeline/decode/input_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


InputFile::InputFile(InputFile&& other) noexcept : fd(other.fd), regular(other.regular), size(other.size) {
  other.fd = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test, self-assignment would close the descriptor and then lose it.
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    regular = other.regular;
    size = other.size;
    other.fd = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd >= 0) close(fd);
}

OsResult<InputFile> open_input_file(const std::string& path) {
  if (holds_nul(path)) return OsError{EINVAL};  // no system call could name it
  // O_NONBLOCK only keeps open() itself from waiting (for a FIFO's writer, a
  // device's carrier); it is cleared again before the first read.
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OsError{errno};
  InputFile file;
  file.fd = fd;
  struct stat info;
  // The errno is copied into the result before `file` is destroyed, so the close in its destructor
  // cannot change what is reported.
  if (fstat(fd, &info) != 0) return OsError{errno};
  file.regular = S_ISREG(info.st_mode);
  file.size = file.regular && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (!file.regular) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return OsError{errno};
  }
  return file;
}

ReadOutcome read_fully(int fd, void* dest, std::size_t length) {
  ReadOutcome outcome;
  auto* bytes = static_cast<std::uint8_t*>(dest);
  while (outcome.count < length) {
    ssize_t got = read(fd, bytes + outcome.count, length - outcome.count);
    if (got < 0) {
      if (errno == EINTR) continue;
      outcome.error = errno;
      break;
    }
    // Zero means the end of the file: the count stays short and error stays 0.
    if (got == 0) break;
    outcome.count += static_cast<std::size_t>(got);
  }
  return outcome;
}

std::size_t buffer_at_least(BufferedReader& reader, std::size_t count) {
  if (reader.end - reader.start >= count || reader.error != 0) return reader.end - reader.start;
  // Unread bytes move to the front to make room behind them: with start 8190, end 8192 and count
  // 12, two bytes move and up to 8190 more are read.
  if (reader.start > 0) {
    std::memmove(reader.buffer, reader.buffer + reader.start, reader.end - reader.start);
    reader.end -= reader.start;
    reader.start = 0;
  }
  while (reader.end < count) {
    ssize_t got = read(reader.fd, reader.buffer + reader.end, BufferedReader::CAPACITY - reader.end);
    if (got < 0) {
      if (errno == EINTR) continue;
      reader.error = errno;
      break;
    }
    if (got == 0) break;
    reader.end += static_cast<std::size_t>(got);
  }
  return reader.end - reader.start;
}

bool read_exact(BufferedReader& reader, void* dest, std::size_t length) {
  auto* out = static_cast<std::uint8_t*>(dest);
  std::size_t buffered = reader.end - reader.start;
  std::size_t from_buffer = std::min(buffered, length);
  std::memcpy(out, reader.buffer + reader.start, from_buffer);
  reader.start += from_buffer;
  out += from_buffer;
  length -= from_buffer;
  if (length == 0) return true;
  if (reader.error != 0) return false;
  reader.start = reader.end = 0;
  // The test is on what remains, not on the request: with 100 bytes buffered, 9000 leaves 8900,
  // read straight into dest, while 8200 leaves 8100, which goes through the buffer.
  if (length >= BufferedReader::CAPACITY) {
    ReadOutcome outcome = read_fully(reader.fd, out, length);
    reader.error = outcome.error;
    reader.ended = outcome.error == 0 && outcome.count < length;
    return outcome.count == length;
  }
  std::size_t got = buffer_at_least(reader, length);
  // Bytes already copied to dest are consumed even when this fails.
  if (got < length) {
    reader.ended = reader.error == 0;
    return false;
  }
  std::memcpy(out, reader.buffer, length);
  reader.start = length;
  return true;
}
