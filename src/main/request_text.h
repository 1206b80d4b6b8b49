#pragma once
// Reading the request from standard input.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/failure.h"
#include "base/utf8.h"

// Without the Unicode White_Space characters at both ends (U+FEFF is not one).
std::string_view trim_unicode_white_space(std::string_view text);

// The bytes of the request, in a buffer from malloc.
struct RequestText {
  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char, Free> bytes;
  std::size_t size = 0;

  std::string_view view() const { return {bytes.get(), size}; }
};

// All of standard input (EINTR retried, no standard input reads as empty), or
// the failure Reason::StdinUnreadable when reading fails, memory for it runs
// out or the bytes are not valid UTF-8. Its buffer grows with malloc and
// realloc, so running out of memory is a failed read like any other and
// never an exception.
Result<RequestText> read_standard_input();
