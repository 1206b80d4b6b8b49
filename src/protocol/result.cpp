#include "protocol/result.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Exit status when the result line cannot be written (a full disk behind
// standard output, say); 0 and 1 would claim a line was delivered.
constexpr int UNWRITABLE_OUTPUT_STATUS = 2;

// Blocks until fd 1 takes bytes again, for a standard output that a parent
// left in non-blocking mode.
void wait_writable() {
  pollfd fd{1, POLLOUT, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {}
}

// A line on its way to standard output: bytes gather in a fixed buffer and
// go out with write(2) whenever it is full, and at the end. A line that fits
// (every line but one with a very long path or operation name) is one write.
// Nothing here allocates, so a run that has run out of memory can still
// deliver its line.
struct LineBuffer {
  char bytes[4096];
  std::size_t used = 0;
};

void flush(LineBuffer& line) {
  write_result_line({line.bytes, line.used});
  line.used = 0;
}

void append(LineBuffer& line, std::string_view text) {
  while (!text.empty()) {
    if (line.used == sizeof line.bytes) flush(line);
    std::size_t n = std::min(text.size(), sizeof line.bytes - line.used);
    std::memcpy(line.bytes + line.used, text.data(), n);
    line.used += n;
    text.remove_prefix(n);
  }
}

// The same lines as texts in memory.
void append(std::string& line, std::string_view text) { line += text; }

// Escapes: \" \\ \b \t \n \f \r, every other byte below 0x20 as \u00xx with
// lower-case hex digits; everything else (DEL, '/', UTF-8 sequences) as is.
// The text between the quotation marks; runs of bytes that need no escape go
// in one piece.
template <class Line>
void append_escaped(Line& line, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    char numeric[6] = {'\\', 'u', '0', '0', '0', '0'};
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\b': escape = "\\b"; break;
      case '\t': escape = "\\t"; break;
      case '\n': escape = "\\n"; break;
      case '\f': escape = "\\f"; break;
      case '\r': escape = "\\r"; break;
      default:
        if (c >= 0x20) continue;
        numeric[4] = HEX[c >> 4];
        numeric[5] = HEX[c & 0xF];
    }
    append(line, text.substr(run, i - run));
    append(line, escape ? std::string_view(escape) : std::string_view(numeric, sizeof numeric));
    run = i + 1;
  }
  append(line, text.substr(run));
}

template <class Line>
void append_decimal(Line& line, std::uint32_t value) {
  char digits[10];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(line, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The two result lines, compact, members in ascending byte order of their
// keys, ended by one line feed:
//   {"ok":false,"reason":"<reason>"}
//   {"engine":"velvane/0.1.0","height":H,"ok":true,"out":"<out>","width":W}
// The reason comes in two parts, the fixed text and its detail, escaped one
// after the other into the one string.
template <class Line>
void append_failure_line(Line& line, std::string_view fixed, std::string_view detail) {
  append(line, "{\"ok\":false,\"reason\":\"");
  append_escaped(line, fixed);
  append_escaped(line, detail);
  append(line, "\"}\n");
}

template <class Line>
void append_success_line(Line& line, std::string_view out, std::uint32_t width, std::uint32_t height) {
  append(line, "{\"engine\":\"");
  append_escaped(line, ENGINE_ID);
  append(line, "\",\"height\":");
  append_decimal(line, height);
  append(line, ",\"ok\":true,\"out\":\"");
  append_escaped(line, out);
  append(line, "\",\"width\":");
  append_decimal(line, width);
  append(line, "}\n");
}

void write_failure_line(std::string_view fixed, std::string_view detail) {
  LineBuffer line;
  append_failure_line(line, fixed, detail);
  flush(line);
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  append_escaped(quoted, text);
  quoted += '"';
  return quoted;
}

std::string failure_line(std::string_view reason) {
  std::string line;
  append_failure_line(line, reason, {});
  return line;
}

std::string success_line(std::string_view out, std::uint32_t width, std::uint32_t height) {
  std::string line;
  append_success_line(line, out, width, height);
  return line;
}

// Straight to fd 1 with write(2); nothing is buffered, so there is nothing
// to flush. No standard output (EBADF) drops the line. A reader that has gone
// raises SIGPIPE, which the program entry left at its default action, so the
// process dies of the signal; any other write failure ends the process with
// UNWRITABLE_OUTPUT_STATUS.
void write_result_line(std::string_view line) {
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = write(1, line.data() + written, line.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_writable();
      continue;
    }
    if (errno == EBADF) return;
    if (errno == EPIPE) std::raise(SIGPIPE);
    std::_Exit(UNWRITABLE_OUTPUT_STATUS);
  }
}

void fail_and_exit(std::string_view reason) {
  write_failure_line(reason, {});
  std::exit(1);
}

void fail_and_exit(Reason reason, std::string_view detail) {
  write_failure_line(reason_text(reason), detail);
  std::exit(1);
}

void fail_and_exit(const Failure& failure) {
  if (failure.reason) fail_and_exit(*failure.reason, failure.detail);
  fail_and_exit(failure.detail);
}

void fail_and_exit_at_once(Reason reason, std::string_view detail) {
  write_failure_line(reason_text(reason), detail);
  _exit(1);
}

void report_success(std::string_view out, std::uint32_t width, std::uint32_t height) {
  LineBuffer line;
  append_success_line(line, out, width, height);
  flush(line);
}
