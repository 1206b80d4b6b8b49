#include "protocol/result.h"

#include <cstdio>
#include <cstdlib>

std::string json_quote(std::string_view text) { return "\"" + std::string(text) + "\""; }
std::string failure_line(std::string_view reason) { return "{\"ok\":false,\"reason\":" + json_quote(reason) + "}\n"; }
std::string success_line(std::string_view out, std::uint32_t width, std::uint32_t height) {
  return "{\"engine\":" + json_quote(ENGINE_ID) + ",\"height\":" + std::to_string(height) + ",\"ok\":true,\"out\":" +
         json_quote(out) + ",\"width\":" + std::to_string(width) + "}\n";
}
void write_result_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
void fail_and_exit(std::string_view reason) {
  write_result_line(failure_line(reason));
  std::exit(1);
}
void report_success(std::string_view out, std::uint32_t width, std::uint32_t height) {
  write_result_line(success_line(out, width, height));
}
