#pragma once
// The result line: one compact JSON object on standard output, keys in byte
// order, followed by a line feed.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"

// VELVANE_VERSION is the project's version, given by the build.
inline constexpr std::string_view ENGINE_ID = "velvane/" VELVANE_VERSION;

// A JSON string with the result line's escaping (control characters as
// lower-case \u00XX, solidus and non-ASCII unchanged), quotes included.
std::string json_quote(std::string_view text);

// The lines as texts, the same bytes as the operations below write.
std::string failure_line(std::string_view reason);
std::string success_line(std::string_view out, std::uint32_t width, std::uint32_t height);

// Writes bytes to standard output with write(2), unbuffered, so there is
// nothing to flush.
void write_result_line(std::string_view line);

// The failure line, then the end of the process with status 1. The line is
// put together in a fixed buffer on the stack and written in pieces of it,
// so it can be written however little memory is left; the reason may be
// given as a fixed text and its detail, or as a stage's Failure, without
// joining them first.
[[noreturn]] void fail_and_exit(std::string_view reason);
[[noreturn]] void fail_and_exit(Reason reason, std::string_view detail);
[[noreturn]] void fail_and_exit(const Failure& failure);
// The same line and status without the process's exit handlers, for the
// end of a run that can no longer unwind (std::terminate).
[[noreturn]] void fail_and_exit_at_once(Reason reason, std::string_view detail);

// The success line, written like the failure line without taking memory.
void report_success(std::string_view out, std::uint32_t width, std::uint32_t height);
