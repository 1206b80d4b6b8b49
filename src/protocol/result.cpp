#include "protocol/result.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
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

}  // namespace

// Escapes: \" \\ \b \t \n \f \r, every other byte below 0x20 as \u00xx with
// lower-case hex digits; everything else (DEL, '/', UTF-8 sequences) as is.
std::string json_quote(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += "\\u00";
          quoted += HEX[static_cast<unsigned char>(c) >> 4];
          quoted += HEX[static_cast<unsigned char>(c) & 0xF];
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

// The two result lines, compact, members in ascending byte order of their
// keys, ended by one line feed:
//   {"ok":false,"reason":"<reason>"}
//   {"engine":"velvane/0.1.0","height":H,"ok":true,"out":"<out>","width":W}
std::string failure_line(std::string_view reason) {
  return "{\"ok\":false,\"reason\":" + json_quote(reason) + "}\n";
}

std::string success_line(std::string_view out, std::uint32_t width, std::uint32_t height) {
  return "{\"engine\":" + json_quote(ENGINE_ID) + ",\"height\":" + std::to_string(height) + ",\"ok\":true,\"out\":" +
         json_quote(out) + ",\"width\":" + std::to_string(width) + "}\n";
}

// Straight to fd 1 with write(2); nothing is buffered, so there is nothing
// to flush. No standard output (EBADF) drops the line. A reader that has gone
// raises SIGPIPE, which the program entry left at its default action, so the
// process dies of the signal; any other write failure ends the process with
// UNWRITABLE_OUTPUT_STATUS.
void write_result_line(const std::string& line) {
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
  write_result_line(failure_line(reason));
  std::exit(1);
}

void report_success(std::string_view out, std::uint32_t width, std::uint32_t height) {
  write_result_line(success_line(out, width, height));
}
