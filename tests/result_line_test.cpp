// The result line: the escaping of its strings and its members in byte order.

#include <gtest/gtest.h>

#include <string>

#include "protocol/result.h"

namespace {

TEST(ResultLine, EscapingTable) {
  struct Case {
    // The case with a NUL passes an explicit length, as a plain literal would end at that first
    // byte.
    std::string text;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\out\\x.png", "\"C:\\\\out\\\\x.png\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1b\x1f", 5), "\"\\u0000\\u0001\\u000b\\u001b\\u001f\""},
      {"/ \x7F \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80", "\"/ \x7F \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.text), c.quoted) << testing::PrintToString(c.text);
}

TEST(ResultLine, MembersInByteOrder) {
  EXPECT_EQ(failure_line("box.w / box.h 必须大于 0"), "{\"ok\":false,\"reason\":\"box.w / box.h 必须大于 0\"}\n");
  // Width is passed before height, yet height prints first because the keys are sorted.
  EXPECT_EQ(success_line("out/a\\b.png", 640, 480),
            "{\"engine\":\"velvane/0.1.0\",\"height\":480,\"ok\":true,\"out\":\"out/a\\\\b.png\",\"width\":640}\n");
  // The largest 32-bit unsigned value must not print as -1.
  EXPECT_EQ(success_line("x", 4294967295u, 0),
            "{\"engine\":\"velvane/0.1.0\",\"height\":0,\"ok\":true,\"out\":\"x\",\"width\":4294967295}\n");
}

}  // namespace
