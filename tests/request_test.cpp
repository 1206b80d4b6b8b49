// Reading the request: UTF-8 check and trimming of the raw text, parse_request
// with its conversions, and the text of the result lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "main/request_text.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
const std::string PATHS = R"("base":"b.png","person":"p.png","out":"o.png")";
const std::string PATH_REASON = "base / person / out 三个路径都必须给出";

JsonValue document(const std::string& text) {
  auto result = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&result)) {
    ADD_FAILURE() << text << ": " << json_error_text(*error, text);
    return {};
  }
  return std::get<JsonValue>(result);
}

// The request for a document with the three paths and the given members.
ComposeRequest request_with(const std::string& members) {
  auto result = parse_request(document("{" + PATHS + (members.empty() ? "" : ",") + members + "}"));
  if (!result.ok()) {
    ADD_FAILURE() << members << ": " << reason_line_text(result.failure());
    return {};
  }
  return std::move(result).value();
}

std::string reason_of(const std::string& text) {
  auto result = parse_request(document(text));
  if (!result.ok()) return reason_line_text(result.failure());
  return "(accepted)";
}

TEST(RequestText, StrictUtf8) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough for the eight-byte steps", true},
      {"\x7F", true},
      {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xEF\xBB\xBF", true},
      {std::string("a\0b", 3), true},
      {"\x80", false},                  // stray continuation byte
      {"abcdefgh\xBF", false},
      {"\xC0\xAF", false},              // overlong '/'
      {"\xC1\xBF", false},
      {"\xE0\x9F\xBF", false},          // overlong below U+0800
      {"\xF0\x8F\xBF\xBF", false},      // overlong below U+10000
      {"\xED\xA0\x80", false},          // U+D800
      {"\xED\xBF\xBF", false},          // U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE4\xB8", false},              // cut short at the end
      {"\xE4\xB8x", false},
      {"\xC3", false},
      {"\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(RequestText, TrimsEveryUnicodeWhiteSpaceAtBothEnds) {
  const std::string every_white_space =
      "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84"
      "\xE2\x80\x85\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
      "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(trim_unicode_white_space(every_white_space + "{ }" + every_white_space), "{ }");
  EXPECT_EQ(trim_unicode_white_space(every_white_space), "");
  // Inside the text nothing is touched; U+FEFF, U+200B and U+180E are no white space.
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0" "a \xE3\x80\x80 b\f"), "a \xE3\x80\x80 b");
  EXPECT_EQ(trim_unicode_white_space("\xEF\xBB\xBF{}\xEF\xBB\xBF"), "\xEF\xBB\xBF{}\xEF\xBB\xBF");
  EXPECT_EQ(trim_unicode_white_space(" \xE2\x80\x8B{}"), "\xE2\x80\x8B{}");
  EXPECT_EQ(trim_unicode_white_space("{}\xE1\xA0\x8E"), "{}\xE1\xA0\x8E");
  // Characters that end in the same bytes as a white space are not one.
  EXPECT_EQ(trim_unicode_white_space("\xE4\xB8\xA0"), "\xE4\xB8\xA0");   // U+4E20, ends in A0
  EXPECT_EQ(trim_unicode_white_space("\xE4\x80\x80"), "\xE4\x80\x80");   // U+4000, ends in 80 80
  EXPECT_EQ(trim_unicode_white_space("x\xC2\xA1"), "x\xC2\xA1");
}

TEST(ParseRequest, Operation) {
  EXPECT_EQ(reason_of("{" + PATHS + "}"), "(accepted)");
  EXPECT_EQ(reason_of(R"({"op":"compose",)" + PATHS + "}"), "(accepted)");
  for (const char* other : {"1", "null", "{}", "[\"compose\"]", "true"})
    EXPECT_EQ(reason_of("{\"op\":" + std::string(other) + "," + PATHS + "}"), "(accepted)") << other;
  EXPECT_EQ(reason_of(R"({"op":"Compose",)" + PATHS + "}"), "不支持的操作: Compose");
  EXPECT_EQ(reason_of(R"({"op":" compose",)" + PATHS + "}"), "不支持的操作:  compose");
  EXPECT_EQ(reason_of(R"({"op":"compose\u0000",)" + PATHS + "}"), std::string("不支持的操作: compose\0", 28));
  EXPECT_EQ(reason_of(R"({"op":"",)" + PATHS + "}"), "不支持的操作: ");
  EXPECT_EQ(reason_of(R"({"op":"resize","op":"compose",)" + PATHS + "}"), "(accepted)");
  EXPECT_EQ(reason_of(R"({"op":"compose","op":"resize",)" + PATHS + "}"), "不支持的操作: resize");
  // The operation is checked before the paths.
  EXPECT_EQ(reason_of(R"({"op":"resize"})"), "不支持的操作: resize");
}

TEST(ParseRequest, Paths) {
  for (const char* text : {
           R"({})",
           R"({"person":"p","out":"o"})",
           R"({"base":"b","out":"o"})",
           R"({"base":"b","person":"p"})",
           R"({"base":"","person":"p","out":"o"})",
           R"({"base":"b","person":"","out":"o"})",
           R"({"base":"b","person":"p","out":""})",
           R"({"base":1,"person":"p","out":"o"})",
           R"({"base":null,"person":"p","out":"o"})",
           R"({"base":["b"],"person":"p","out":"o"})",
           R"({"Base":"b","person":"p","out":"o"})",
           R"({"base":"b","person":"p","out":"o","base":""})",
           // Not an object: every member is absent.
           R"([{"base":"b","person":"p","out":"o"}])",
           R"("compose")",
           R"(42)",
           R"(null)",
       })
    EXPECT_EQ(reason_of(text), PATH_REASON) << text;

  auto result = parse_request(document(R"({"base":" ","person":"a\\b\u00e9","out":"dir/\u4e2d.png"})"));
  ASSERT_TRUE(result.ok());
  const ComposeRequest& request = result.value();
  EXPECT_EQ(request.base, " ");
  EXPECT_EQ(request.person, "a\\b\xC3\xA9");
  EXPECT_EQ(request.out, "dir/\xE4\xB8\xAD.png");
}

TEST(ParseRequest, Box) {
  ComposeRequest r = request_with(R"("box":{"x":0.25,"y":-0.5,"w":1.5,"h":1e-3})");
  EXPECT_EQ(r.box.x, 0.25);
  EXPECT_EQ(r.box.y, -0.5);
  EXPECT_EQ(r.box.w, 1.5);
  EXPECT_EQ(r.box.h, 1e-3);
  for (const char* zero : {R"("box":[0.1,0.2,0.3,0.4])", R"("box":{"x":"0.1","y":"0.2","w":"0.3","h":"0.4"})",
                           R"("box":"0.5")", R"("box":null)", R"("box":{"X":0.1,"W":0.3})", "",
                           R"("x":0.1,"y":0.2,"w":0.3,"h":0.4)"}) {
    ComposeRequest z = request_with(zero);
    EXPECT_EQ(z.box.x, 0.0) << zero;
    EXPECT_EQ(z.box.y, 0.0) << zero;
    EXPECT_EQ(z.box.w, 0.0) << zero;
    EXPECT_EQ(z.box.h, 0.0) << zero;
  }
  EXPECT_EQ(request_with(R"("box":{"w":0.1,"h":true})").box.h, 0.0);
  EXPECT_EQ(request_with(R"("box":{"w":0.1,"w":0.7})").box.w, 0.7);
}

TEST(ParseRequest, FeatherSaturatesToU32) {
  struct Case {
    const char* value;
    std::uint32_t width;
  } cases[] = {
      {"2.9", 2}, {"-4", 0}, {"1e12", 4294967295u}, {"true", 0}, {"\"6\"", 0}, {"null", 0}, {"0", 0},
      {"0.5", 0}, {"-0.5", 0}, {"-1e300", 0}, {"6", 6}, {"4294967295", 4294967295u},
      {"4294967294.9", 4294967294u}, {"4294967295.5", 4294967295u}, {"4294967296", 4294967295u},
      {"1e300", 4294967295u},
      // 0.9999999999999999 reads as exactly 1.0 (see the JSON number table).
      {"0.9999999999999999", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_with(std::string("\"feather\":") + c.value).feather, c.width) << c.value;
  EXPECT_EQ(request_with("").feather, 0u);
}

TEST(ParseRequest, ToleranceSaturatesToNonNegativeI64) {
  struct Case {
    const char* value;
    std::int64_t tolerance;
  } cases[] = {
      {"0.9", 0}, {"1.5", 1}, {"-10", 0}, {"1e300", I64_MAX}, {"40", 40}, {"false", 0}, {"\"40\"", 0},
      {"-1e300", 0}, {"9223372036854774784", 9223372036854774784},
      // 2^63 - 1 is no double; it reads as 2^63, the first saturated value.
      {"9223372036854775807", I64_MAX}, {"9223372036854775808", I64_MAX},
      {"0.9999999999999999", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(request_with(std::string("\"tolerance\":") + c.value).tolerance, c.tolerance) << c.value;
  EXPECT_EQ(request_with("").tolerance, 0);
}

TEST(ParseRequest, KeyColour) {
  struct Case {
    const char* value;
    bool present;
    std::int64_t r, g, b;
  } cases[] = {
      {"[0,255,0]", true, 0, 255, 0},
      {"[1,2,3,4]", true, 1, 2, 3},
      {"[-3.7,300,\"x\"]", true, -3, 300, 0},
      {"[null,true,[5]]", true, 0, 0, 0},
      {"[1e300,-1e300,-0.5]", true, I64_MAX, I64_MIN, 0},
      {"[9223372036854775808,-9223372036854775808,-9223372036854777856]", true, I64_MAX, I64_MIN, I64_MIN},
      {"[9223372036854774784,-9223372036854774784,2.5]", true, 9223372036854774784, -9223372036854774784, 2},
      {"[1,2]", false, 0, 0, 0},
      {"[]", false, 0, 0, 0},
      {"\"#00ff00\"", false, 0, 0, 0},
      {"{\"0\":1,\"1\":2,\"2\":3}", false, 0, 0, 0},
      {"null", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    ComposeRequest r = request_with(std::string("\"chroma\":") + c.value);
    ASSERT_EQ(r.key.has_value(), c.present) << c.value;
    if (!c.present) continue;
    EXPECT_EQ(r.key->r, c.r) << c.value;
    EXPECT_EQ(r.key->g, c.g) << c.value;
    EXPECT_EQ(r.key->b, c.b) << c.value;
  }
  EXPECT_FALSE(request_with("").key.has_value());
}

TEST(ReadingMembers, OnlyNumbersAndStringsOfObjects) {
  JsonValue d = document(R"({"n":2.5,"s":"x","t":true,"z":null,"a":[1],"o":{"n":1},"e":""})");
  EXPECT_EQ(number_or_zero(d, "n"), 2.5);
  for (const char* key : {"s", "t", "z", "a", "o", "missing", "N"}) EXPECT_EQ(number_or_zero(d, key), 0.0) << key;
  EXPECT_EQ(text_or_none(d, "s"), "x");
  EXPECT_EQ(text_or_none(d, "e"), "");
  for (const char* key : {"n", "t", "z", "a", "o", "missing"}) EXPECT_FALSE(text_or_none(d, key)) << key;
  EXPECT_EQ(number_or_zero(document("[2.5]"), "0"), 0.0);
  EXPECT_FALSE(text_or_none(document("\"x\""), "x"));
}

TEST(ResultLine, EscapingTable) {
  struct Case {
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
  EXPECT_EQ(success_line("out/a\\b.png", 640, 480),
            "{\"engine\":\"velvane/0.1.0\",\"height\":480,\"ok\":true,\"out\":\"out/a\\\\b.png\",\"width\":640}\n");
  EXPECT_EQ(success_line("x", 4294967295u, 0),
            "{\"engine\":\"velvane/0.1.0\",\"height\":0,\"ok\":true,\"out\":\"x\",\"width\":4294967295}\n");
}

}  // namespace
