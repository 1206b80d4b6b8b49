#pragma once
// Reading the request from standard input.

#include <string>
#include <string_view>

#include "pipeline/utf8.h"
#include "protocol/failure.h"

// Without the Unicode White_Space characters at both ends (U+FEFF is not one).
std::string_view trim_unicode_white_space(std::string_view text);

// All of standard input (EINTR retried, no standard input reads as empty), or
// the failure Reason::StdinUnreadable when reading fails or the bytes are not
// valid UTF-8.
Result<std::string> read_standard_input();
