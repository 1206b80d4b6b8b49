// The request: one table of request texts, each with the line the run ends
// in, run at two levels: in-process (the UTF-8 check and trimming of the raw
// text, the JSON reader and parse_request, put together in the order the
// program's driver uses) and as the whole program, a request on standard
// input and its one result line, the exit status, nothing on standard error.
// Then the parts on their own: strict UTF-8 and trimming, parse_request's
// conversions of each member, and the reading of members.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/request_text.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"
#include "support/run_program.h"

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

std::string parse_failure(const std::string& error) { return failure_json("JSON 解析失败: " + error); }

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Where a request that passes every check ends: the run goes on to load the
// base image, which none of these requests names as an existing file.
const std::string ACCEPTED = "(accepted: the run goes on to load the base image)";
const std::string BASE_FAILED_LINE = "{\"ok\":false,\"reason\":\"底图读取失败: ";

// The line the run ends in, worked out in-process with the parts the
// program's driver takes the request through, in its order.
std::string line_in_process(const std::string& input) {
  if (!is_valid_utf8(input)) return failure_line("无法读取 stdin");
  std::string_view text = trim_unicode_white_space(input);
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) return failure_line("JSON 解析失败: " + json_error_text(*error, text));
  auto request = parse_request(std::get<JsonValue>(parsed));
  if (!request.ok()) return failure_line(reason_line_text(request.failure()));
  return ACCEPTED;
}

// The line the program writes for the request on its standard input.
std::string line_of_program(const std::string& input) {
  ProgramRun run = run_velvane(input);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  if (run.out.rfind(BASE_FAILED_LINE, 0) == 0) return ACCEPTED;
  return run.out;
}

struct Level {
  const char* name;
  std::string (*line_for)(const std::string& input);
};

void PrintTo(const Level& level, std::ostream* os) { *os << level.name; }

struct RequestCase {
  std::string input;
  std::string line;  // the whole result line, or ACCEPTED
};

// A request shown in a failure message; some are megabytes long.
std::string shown(const std::string& input) {
  return testing::PrintToString(input.size() <= 200 ? input : input.substr(0, 200) + "...");
}

class RequestCases : public testing::TestWithParam<Level> {
 protected:
  void expect_lines(const std::vector<RequestCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(GetParam().line_for(c.input), c.line) << "request: " << shown(c.input);
  }
};

INSTANTIATE_TEST_SUITE_P(, RequestCases,
                         testing::Values(Level{"InProcess", line_in_process}, Level{"WholeProgram", line_of_program}),
                         [](const testing::TestParamInfo<Level>& level) { return std::string(level.param.name); });

TEST_P(RequestCases, EmptyOrWhiteSpaceOnly) {
  expect_lines({
      {"", parse_failure("EOF while parsing a value at line 1 column 0")},
      {"   \n\t\r\n", parse_failure("EOF while parsing a value at line 1 column 0")},
      {"\f\v\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", parse_failure("EOF while parsing a value at line 1 column 0")},
  });
}

TEST_P(RequestCases, InvalidUtf8AnywhereCannotBeRead) {
  const std::string valid = R"({"op":"compose","base":"b.png","person":"p.png","out":"o.png"})";
  for (const std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE4\xB8"}) {
    expect_lines({
        {bad, failure_json("无法读取 stdin")},
        {valid + bad, failure_json("无法读取 stdin")},
        {R"({"op":"compose","base":")" + bad + R"(","person":"p.png","out":"o.png"})", failure_json("无法读取 stdin")},
    });
  }
}

TEST_P(RequestCases, PositionsCountFromTheTrimmedText) {
  expect_lines({
      // A byte order mark is no white space.
      {"\xEF\xBB\xBF{}", parse_failure("expected value at line 1 column 1")},
      {"\n\n{\"op\":}", parse_failure("expected value at line 1 column 7")},
      {"\xE3\x80\x80\n {\n\"op\" 1}", parse_failure("expected `:` at line 2 column 6")},
      {"{\"op\":\"compose\"} {}", parse_failure("trailing characters at line 1 column 18")},
      {"{}\n\n x\n", parse_failure("trailing characters at line 3 column 2")},
      {"{}\xEF\xBB\xBF", parse_failure("trailing characters at line 1 column 3")},
  });
}

TEST_P(RequestCases, UnicodeWhiteSpaceAroundIsIgnoredButNotBetweenTokens) {
  const std::string request = R"({"op":"compose"})";
  for (const std::string space : {"\f", "\v", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\x8A", "\xE2\x81\x9F"}) {
    expect_lines({
        {space + request + space, failure_json(PATH_REASON)},
        {space + space + " " + request + "\n" + space, failure_json(PATH_REASON)},
        {"{\"op\":" + space + "\"compose\"}", parse_failure("expected value at line 1 column 7")},
        {"{\"op\":\"compose\"" + space + "}", parse_failure("expected `,` or `}` at line 1 column 16")},
    });
  }
}

TEST_P(RequestCases, ParseErrorsCarryTheReaderText) {
  expect_lines({
      {"[1,]", parse_failure("trailing comma at line 1 column 4")},
      {"{\"op\" \"compose\"}", parse_failure("expected `:` at line 1 column 7")},
      {"{\"op\":\"compose\",}", parse_failure("trailing comma at line 1 column 17")},
      {"{op:1}", parse_failure("key must be a string at line 1 column 2")},
      {"{\"op\":trUe}", parse_failure("expected ident at line 1 column 9")},
      {"{\"op\":\"compose", parse_failure("EOF while parsing a string at line 1 column 14")},
      {"{\"op\":\"\\uD800\"}", parse_failure("unexpected end of hex escape at line 1 column 14")},
      {"{\"op\":\"\\q\"}", parse_failure("invalid escape at line 1 column 9")},
      {"{\"op\":\"a\tb\"}", parse_failure("control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9")},
      {"{\"feather\":01}", parse_failure("invalid number at line 1 column 13")},
      {"{\"feather\":1e400}", parse_failure("number out of range at line 1 column 16")},
      {"{\"tolerance\":1.7976931348623158e308}", parse_failure("number out of range at line 1 column 35")},
      {"{\"op\":\"compose\"", parse_failure("EOF while parsing an object at line 1 column 15")},
      {"[1 2]", parse_failure("expected `,` or `]` at line 1 column 4")},
  });
}

TEST_P(RequestCases, NestingLimit) {
  expect_lines({
      {repeat("[", 127) + repeat("]", 127), failure_json(PATH_REASON)},
      {repeat("[", 128) + repeat("]", 128), parse_failure("recursion limit exceeded at line 1 column 128")},
      {std::string(1'000'000, '['), parse_failure("recursion limit exceeded at line 1 column 128")},
      {repeat("{\"op\":", 127) + "1" + repeat("}", 127), failure_json(PATH_REASON)},
  });
}

TEST_P(RequestCases, LargeRequestsHaveNoLimit) {
  const std::string name(1u << 20, 'n');
  expect_lines({
      // A 32 MiB member that is ignored, then a failure on the paths.
      {"{\"filler\":\"" + std::string(32u << 20, 'x') + "\",\"op\":\"compose\"}", failure_json(PATH_REASON)},
      // A 1 MiB operation name comes back whole in the failure line.
      {"{\"op\":\"" + name + "\"}", failure_json("不支持的操作: " + name)},
  });
}

TEST_P(RequestCases, Operation) {
  expect_lines({
      // Absent or no string: taken as compose.
      {"{" + PATHS + "}", ACCEPTED},
      {R"({"op":"compose",)" + PATHS + "}", ACCEPTED},
      {R"({"op":1,)" + PATHS + "}", ACCEPTED},
      {R"({"op":null,)" + PATHS + "}", ACCEPTED},
      {R"({"op":{},)" + PATHS + "}", ACCEPTED},
      {R"({"op":["compose"],)" + PATHS + "}", ACCEPTED},
      {R"({"op":true,)" + PATHS + "}", ACCEPTED},
      {R"({"op":"resize","op":"compose",)" + PATHS + "}", ACCEPTED},
      // Taken as compose, then the run stops at the missing paths.
      {"{}", failure_json(PATH_REASON)},
      {R"({"op":1})", failure_json(PATH_REASON)},
      {R"({"op":null})", failure_json(PATH_REASON)},
      {R"({"op":{"name":"x"}})", failure_json(PATH_REASON)},
      {R"({"op":"resize","op":"compose"})", failure_json(PATH_REASON)},
      // Any other text, exactly as written; the last of duplicate keys counts.
      {R"({"op":"Compose",)" + PATHS + "}", failure_json("不支持的操作: Compose")},
      {R"({"op":" compose",)" + PATHS + "}", failure_json("不支持的操作:  compose")},
      {R"({"op":"",)" + PATHS + "}", failure_json("不支持的操作: ")},
      {R"({"op":"compose","op":"resize",)" + PATHS + "}", failure_json("不支持的操作: resize")},
      {R"({"op":"compose "})", failure_json("不支持的操作: compose ")},
      {R"({"op":"COMPOSE"})", failure_json("不支持的操作: COMPOSE")},
      {R"({"op":""})", "{\"ok\":false,\"reason\":\"不支持的操作: \"}\n"},
      {R"({"op":"compose","op":"resize"})", failure_json("不支持的操作: resize")},
      // The operation is checked before the paths.
      {R"({"op":"resize"})", failure_json("不支持的操作: resize")},
  });
}

TEST_P(RequestCases, OperationNameIsEscapedOnTheLine) {
  expect_lines({
      {R"({"op":"a\"b\tc\u0001d"})", "{\"ok\":false,\"reason\":\"不支持的操作: a\\\"b\\tc\\u0001d\"}\n"},
      {"{\"op\":\"\\\\ / \\/ \x7F \xE4\xB8\xAD \\u00e9 \\b\\f\\n\\r \\u001B \\u0000 \\uD83D\\uDE00\"}",
       "{\"ok\":false,\"reason\":\"不支持的操作: \\\\ / / \x7F \xE4\xB8\xAD \xC3\xA9 \\b\\f\\n\\r \\u001b \\u0000 "
       "\xF0\x9F\x98\x80\"}\n"},
      {R"({"op":"compose\u0000",)" + PATHS + "}", "{\"ok\":false,\"reason\":\"不支持的操作: compose\\u0000\"}\n"},
  });
}

TEST_P(RequestCases, Paths) {
  expect_lines({
      // Each of the three missing, empty or no string.
      {R"({"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png"})", failure_json(PATH_REASON)},
      {R"({"person":"p","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":"b","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":"b","person":"p"})", failure_json(PATH_REASON)},
      {R"({"base":"","person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png","out":""})", failure_json(PATH_REASON)},
      {R"({"base":"","person":"p","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":"b","person":"","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":"b","person":"p","out":""})", failure_json(PATH_REASON)},
      {R"({"base":7,"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":1,"person":"p","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":null,"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":null,"person":"p","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":["b"],"person":"p","out":"o"})", failure_json(PATH_REASON)},
      // Keys are matched exactly; the last of duplicate keys counts.
      {R"({"Base":"b","person":"p","out":"o"})", failure_json(PATH_REASON)},
      {R"({"base":"b","person":"p","out":"o","base":""})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png","out":"o.png","out":false})", failure_json(PATH_REASON)},
      // The operation is checked first.
      {R"({"op":"x","base":""})", failure_json("不支持的操作: x")},
      // A path of one space passes the check.
      {R"({"base":" ","person":" ","out":" "})", ACCEPTED},
      {R"({"base":"b","person":"p","out":"o"})", ACCEPTED},
  });
}

// Not an object: every member is absent.
TEST_P(RequestCases, DocumentThatIsNoObject) {
  expect_lines({
      {R"([{"op":"resize","base":"b.png","person":"p.png","out":"o.png"}])", failure_json(PATH_REASON)},
      {R"([{"base":"b","person":"p","out":"o"}])", failure_json(PATH_REASON)},
      {R"("resize")", failure_json(PATH_REASON)},
      {R"("compose")", failure_json(PATH_REASON)},
      {"42", failure_json(PATH_REASON)},
      {"-0.5e-3", failure_json(PATH_REASON)},
      {"true", failure_json(PATH_REASON)},
      {"null", failure_json(PATH_REASON)},
  });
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

// The three paths come through as written, escapes decoded.
TEST(ParseRequest, PathsAreTakenAsWritten) {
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

}  // namespace
