#pragma once
// Reading an image file: opening it, reading spans of it, or streaming it
// through a small buffer. Reads retry EINTR; failures keep the errno value so
// that the caller can report the operating system's text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/os_result.h"

// An open file, closed when the value goes.
struct InputFile {
  int fd = -1;
  bool regular = false;     // a regular file: `size` is its length when opened
  std::uint64_t size = 0;

  InputFile() = default;
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();
};

// Opens the path for reading, or gives the errno (EINVAL for a path holding a
// NUL byte, which no system call can name; load_rgba refuses those first
// with its own text).
//
// The open does not wait: a FIFO without a writer opens at once and then
// reads as empty, instead of hanging the run. Any file that opens is read as
// a byte stream, whatever its kind; a directory opens and then fails on its
// first read ("Is a directory (os error 21)").
OsResult<InputFile> open_input_file(const std::string& path);

// The outcome of a read: how many bytes arrived, and the errno value of a
// failed read (0 when the count is short only because the file ended).
struct ReadOutcome {
  std::size_t count = 0;
  int error = 0;
};

// Reads until `length` bytes have arrived, the file ends or a read fails.
[[nodiscard]] ReadOutcome read_fully(int fd, void* dest, std::size_t length);

// A reader that serves small requests from an 8192-byte buffer, so that a
// decoder asking for a chunk header at a time costs one system call per
// buffer, not one per request. Requests at least as large as the buffer go
// straight to the file.
struct BufferedReader {
  static constexpr std::size_t CAPACITY = 8192;

  int fd = -1;
  std::size_t start = 0;  // first unread byte in `buffer`
  std::size_t end = 0;    // one past the last buffered byte
  int error = 0;          // errno of the read that failed, if one did
  bool ended = false;     // a request went past the end of the file
  std::uint8_t buffer[CAPACITY];
};

// Buffers at least `count` bytes (count <= CAPACITY) when the file has them;
// returns how many are buffered. The bytes stay unread.
std::size_t buffer_at_least(BufferedReader& reader, std::size_t count);

// Copies exactly `length` bytes to `dest`. On false, `error` or `ended` says why.
[[nodiscard]] bool read_exact(BufferedReader& reader, void* dest, std::size_t length);
