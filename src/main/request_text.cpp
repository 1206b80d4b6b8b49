#include "main/request_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Continuation byte 10xxxxxx.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the white-space character that starts at text[i], or 0.
// Encodings: U+0009..000D and U+0020 one byte; U+0085 C2 85, U+00A0 C2 A0;
// U+1680 E1 9A 80; U+2000..200A E2 80 80..8A; U+2028 E2 80 A8, U+2029 E2 80 A9,
// U+202F E2 80 AF; U+205F E2 81 9F; U+3000 E3 80 80.
std::size_t white_space_length(const unsigned char* s, std::size_t available) {
  if (available == 0) return 0;
  unsigned char b0 = s[0];
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (available >= 2 && b0 == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) return 2;
  if (available < 3) return 0;
  unsigned char b1 = s[1], b2 = s[2];
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  if (b0 != 0xE2) return 0;
  if (b1 == 0x80) return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
  return 0;
}

// The length of the white-space character that ends at text[end - 1], or 0.
// The text is valid UTF-8, so a suffix that spells one of the encodings is
// that character and not the tail of a longer one: each encoding starts with
// a byte that is never a continuation byte.
std::size_t white_space_length_before(const unsigned char* s, std::size_t end) {
  if (end == 0) return 0;
  unsigned char last = s[end - 1];
  if (!is_continuation(last)) return white_space_length(s + end - 1, 1);
  if (end >= 2 && white_space_length(s + end - 2, 2) == 2) return 2;
  if (end >= 3 && white_space_length(s + end - 3, 3) == 3) return 3;
  return 0;
}

// Blocks until fd 0 is readable again, for a standard input that a parent left
// in non-blocking mode.
void wait_readable() {
  pollfd fd{0, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {}
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (std::size_t k = white_space_length(s + begin, end - begin)) begin += k;
  while (std::size_t k = white_space_length_before(s + begin, end - begin)) end -= k;
  return text.substr(begin, end - begin);
}

// Reads fd 0 to its end. The whole request is held in memory; there is no
// limit beyond what the process can allocate, and running out of memory counts
// as a failed read.
Result<RequestText> read_standard_input() {
  RequestText text;
  std::size_t capacity = 0;
  // Makes room for at least `wanted` bytes; false when memory runs out.
  auto reserve = [&](std::size_t wanted) {
    void* grown = std::realloc(text.bytes.get(), wanted);
    if (grown == nullptr) return false;
    text.bytes.release();
    text.bytes.reset(static_cast<char*>(grown));
    capacity = wanted;
    return true;
  };
  // A regular file is read into a buffer of its length plus the one byte
  // that lets the read finding its end happen without growing it, so the
  // request costs its own size once. Other inputs, and a file that grew,
  // take 64 KiB at least per read and double the buffer as they go.
  constexpr std::size_t MIN_CHUNK = 65536;
  struct stat info;
  if (fstat(0, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    if (!reserve(static_cast<std::size_t>(info.st_size) + 1)) return Failure(Reason::StdinUnreadable);
  }
  for (;;) {
    if (text.size == capacity) {
      if (capacity > SIZE_MAX / 2) return Failure(Reason::StdinUnreadable);
      if (!reserve(std::max(capacity + MIN_CHUNK, 2 * capacity))) return Failure(Reason::StdinUnreadable);
    }
    ssize_t got = read(0, text.bytes.get() + text.size, capacity - text.size);
    if (got > 0) {
      text.size += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_readable();
      continue;
    }
    if (errno == EBADF) break;  // no standard input: what was read (nothing) is the input
    return Failure(Reason::StdinUnreadable);
  }
  if (!is_valid_utf8(text.view())) return Failure(Reason::StdinUnreadable);
  return text;
}
