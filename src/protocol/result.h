#pragma once
// The result line: one compact JSON object on standard output, keys in byte
// order, followed by a line feed.

#include <cstdint>
#include <string>
#include <string_view>

// VELVANE_VERSION is the project's version, given by the build.
inline constexpr std::string_view ENGINE_ID = "velvane/" VELVANE_VERSION;

// A JSON string with the result line's escaping (control characters as
// lower-case \u00XX, solidus and non-ASCII unchanged), quotes included.
std::string json_quote(std::string_view text);

std::string failure_line(std::string_view reason);
std::string success_line(std::string_view out, std::uint32_t width, std::uint32_t height);

// Writes the whole line to standard output (fd 1, unbuffered).
void write_result_line(const std::string& line);

[[noreturn]] void fail_and_exit(std::string_view reason);
void report_success(std::string_view out, std::uint32_t width, std::uint32_t height);
