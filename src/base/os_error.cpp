#include "base/os_error.h"

#include <cstring>

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer to the message, which may or may not be buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  std::string text = message;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}
