// The program as callers see it: a request on standard input, exactly one
// result line on standard output, the exit status, nothing on standard error.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

const std::string PATH_REASON = "base / person / out 三个路径都必须给出";

std::string parse_failure(const std::string& error) { return failure_json("JSON 解析失败: " + error); }

std::string repeat(const std::string& piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

struct RunCase {
  std::string input;
  std::string line;  // the whole of standard output
};

void expect_failures(const std::vector<RunCase>& cases) {
  for (const auto& c : cases) {
    ProgramRun run = run_velvane(c.input);
    EXPECT_EQ(run.out, c.line) << "input: " << testing::PrintToString(c.input);
    EXPECT_EQ(run.status, 1) << "input: " << testing::PrintToString(c.input);
    EXPECT_EQ(run.err, "");
  }
}

TEST(RequestIntake, EmptyOrWhiteSpaceOnly) {
  expect_failures({
      {"", parse_failure("EOF while parsing a value at line 1 column 0")},
      {"   \n\t\r\n", parse_failure("EOF while parsing a value at line 1 column 0")},
      {"\f\v\xC2\xA0\xE3\x80\x80\xE2\x80\xA8\xC2\x85", parse_failure("EOF while parsing a value at line 1 column 0")},
  });
}

TEST(RequestIntake, InvalidUtf8AnywhereCannotBeRead) {
  const std::string valid = R"({"op":"compose","base":"b.png","person":"p.png","out":"o.png"})";
  for (const std::string bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE4\xB8"}) {
    expect_failures({
        {bad, failure_json("无法读取 stdin")},
        {valid + bad, failure_json("无法读取 stdin")},
        {R"({"op":"compose","base":")" + bad + R"(","person":"p.png","out":"o.png"})", failure_json("无法读取 stdin")},
    });
  }
}

TEST(RequestIntake, PositionsCountFromTheTrimmedText) {
  expect_failures({
      // A byte order mark is no white space.
      {"\xEF\xBB\xBF{}", parse_failure("expected value at line 1 column 1")},
      {"\n\n{\"op\":}", parse_failure("expected value at line 1 column 7")},
      {"\xE3\x80\x80\n {\n\"op\" 1}", parse_failure("expected `:` at line 2 column 6")},
      {"{\"op\":\"compose\"} {}", parse_failure("trailing characters at line 1 column 18")},
      {"{}\n\n x\n", parse_failure("trailing characters at line 3 column 2")},
      {"{}\xEF\xBB\xBF", parse_failure("trailing characters at line 1 column 3")},
  });
}

TEST(RequestIntake, UnicodeWhiteSpaceAroundIsIgnoredButNotBetweenTokens) {
  const std::string request = R"({"op":"compose"})";
  for (const std::string space : {"\f", "\v", "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\x8A", "\xE2\x81\x9F"}) {
    expect_failures({
        {space + request + space, failure_json(PATH_REASON)},
        {space + space + " " + request + "\n" + space, failure_json(PATH_REASON)},
        {"{\"op\":" + space + "\"compose\"}", parse_failure("expected value at line 1 column 7")},
        {"{\"op\":\"compose\"" + space + "}", parse_failure("expected `,` or `}` at line 1 column 16")},
    });
  }
}

TEST(RequestIntake, ParseErrorsCarryTheReaderText) {
  expect_failures({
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

TEST(RequestIntake, NestingLimit) {
  expect_failures({
      {repeat("[", 127) + repeat("]", 127), failure_json(PATH_REASON)},
      {repeat("[", 128) + repeat("]", 128), parse_failure("recursion limit exceeded at line 1 column 128")},
      {std::string(1'000'000, '['), parse_failure("recursion limit exceeded at line 1 column 128")},
      {repeat("{\"op\":", 127) + "1" + repeat("}", 127), failure_json(PATH_REASON)},
  });
}

TEST(RequestIntake, LargeRequestsHaveNoLimit) {
  // A 32 MiB member that is ignored, then a failure on the paths.
  std::string filler(32u << 20, 'x');
  expect_failures({{"{\"filler\":\"" + filler + "\",\"op\":\"compose\"}", failure_json(PATH_REASON)}});
  // A 1 MiB operation name comes back whole in the failure line.
  std::string name(1u << 20, 'n');
  expect_failures({{"{\"op\":\"" + name + "\"}", failure_json("不支持的操作: " + name)}});
}

TEST(Request, Operation) {
  const std::string paths = R"("base":"b.png","person":"p.png","out":"o.png")";
  expect_failures({
      // Taken as compose: the run goes on to the paths.
      {"{}", failure_json(PATH_REASON)},
      {R"({"op":1})", failure_json(PATH_REASON)},
      {R"({"op":null})", failure_json(PATH_REASON)},
      {R"({"op":{"name":"x"}})", failure_json(PATH_REASON)},
      {R"({"op":"resize","op":"compose"})", failure_json(PATH_REASON)},
      {R"({"op":"Compose",)" + paths + "}", failure_json("不支持的操作: Compose")},
      {R"({"op":" compose",)" + paths + "}", failure_json("不支持的操作:  compose")},
      {R"({"op":"compose "})", failure_json("不支持的操作: compose ")},
      {R"({"op":"COMPOSE"})", failure_json("不支持的操作: COMPOSE")},
      {R"({"op":""})", "{\"ok\":false,\"reason\":\"不支持的操作: \"}\n"},
      {R"({"op":"compose","op":"resize"})", failure_json("不支持的操作: resize")},
  });
}

TEST(Request, OperationNameIsEscapedOnTheLine) {
  expect_failures({
      {R"({"op":"a\"b\tc\u0001d"})", "{\"ok\":false,\"reason\":\"不支持的操作: a\\\"b\\tc\\u0001d\"}\n"},
      {"{\"op\":\"\\\\ / \\/ \x7F \xE4\xB8\xAD \\u00e9 \\b\\f\\n\\r \\u001B \\u0000 \\uD83D\\uDE00\"}",
       "{\"ok\":false,\"reason\":\"不支持的操作: \\\\ / / \x7F \xE4\xB8\xAD \xC3\xA9 \\b\\f\\n\\r \\u001b \\u0000 "
       "\xF0\x9F\x98\x80\"}\n"},
  });
}

TEST(Request, Paths) {
  expect_failures({
      {R"({"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png"})", failure_json(PATH_REASON)},
      {R"({"base":"","person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png","out":""})", failure_json(PATH_REASON)},
      {R"({"base":7,"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":null,"person":"p.png","out":"o.png"})", failure_json(PATH_REASON)},
      {R"({"base":"b.png","person":"p.png","out":"o.png","out":false})", failure_json(PATH_REASON)},
      // The operation is checked first.
      {R"({"op":"x","base":""})", failure_json("不支持的操作: x")},
  });
}

TEST(Request, DocumentThatIsNoObject) {
  expect_failures({
      {R"([{"op":"resize","base":"b.png","person":"p.png","out":"o.png"}])", failure_json(PATH_REASON)},
      {R"("resize")", failure_json(PATH_REASON)},
      {"42", failure_json(PATH_REASON)},
      {"-0.5e-3", failure_json(PATH_REASON)},
      {"true", failure_json(PATH_REASON)},
      {"null", failure_json(PATH_REASON)},
  });
}

TEST(Request, PathOfOneSpacePassesTheCheck) {
  // It gets as far as loading the base image.
  ProgramRun run = run_velvane(R"({"base":" ","person":" ","out":" "})");
  EXPECT_EQ(run.out.rfind("{\"ok\":false,\"reason\":\"底图读取失败: ", 0), 0u) << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

TEST(Program, ArgumentsAreIgnored) {
  for (const std::string input : {"", R"({"op":"resize"})", R"({"base":"b.png"})"}) {
    ProgramRun plain = run_velvane(input);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-v", "--version"}, {R"({"op":"compose"})", "x.png"}, {""}}) {
      ProgramRun with_args = run_velvane(input, args);
      EXPECT_EQ(with_args.out, plain.out);
      EXPECT_EQ(with_args.status, plain.status);
      EXPECT_EQ(with_args.err, "");
    }
  }
}

TEST(Program, NoStandardInputReadsAsEmpty) {
  StreamSetup setup;
  setup.stdin_closed = true;
  ProgramRun run = run_velvane_with(R"({"op":"resize"})", setup);
  EXPECT_EQ(run.out, parse_failure("EOF while parsing a value at line 1 column 0"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

TEST(Program, NoStandardOutputDropsTheLine) {
  StreamSetup setup;
  setup.stdout_closed = true;
  for (const std::string& input : std::vector<std::string>{"", R"({"op":"resize"})", std::string(100000, '[')}) {
    ProgramRun run = run_velvane_with(input, setup);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "");
  }
}

TEST(Program, ReaderGoneEndsWithNeitherZeroNorOne) {
  for (bool blocked : {false, true}) {
    StreamSetup setup;
    setup.stdout_reader_gone = true;
    setup.sigpipe_blocked = blocked;
    ProgramRun run = run_velvane_with(R"({"op":"resize"})", setup);
    EXPECT_EQ(run.status, 128 + SIGPIPE) << "SIGPIPE blocked: " << blocked;
    EXPECT_EQ(run.err, "");
  }
}

TEST(Program, UnwritableStandardOutputEndsWithNeitherZeroNorOne) {
  StreamSetup setup;
  setup.stdout_file = "/dev/full";
  ProgramRun run = run_velvane_with(R"({"op":"resize"})", setup);
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 1);
  EXPECT_EQ(run.err, "");
}

TEST(Program, LineGoesWhereStandardOutputPoints) {
  std::string dir = make_temp_dir();
  StreamSetup setup;
  setup.stdout_file = dir + "/result.txt";
  ProgramRun run = run_velvane_with(R"({"op":"x\u0001"})", setup);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(setup.stdout_file), "{\"ok\":false,\"reason\":\"不支持的操作: x\\u0001\"}\n");
  remove_tree(dir);
}

// A request read from a regular file costs its own size once: the buffer is
// sized from the file's length and never grown. 64 MiB of white space around
// a request whose base is missing; a buffer grown after the exact-size one
// would have doubled the peak.
TEST(Program, RequestFromARegularFileIsReadInItsSize) {
  constexpr std::size_t PADDING = std::size_t{64} << 20;
  std::string dir = make_temp_dir();
  std::string request = R"({"base":")" + dir + R"(/missing.png","person":"p.png","out":"o.png","box":{"w":1,"h":1}})";
  std::string text(PADDING / 2, ' ');
  text += request;
  text.append(PADDING / 2, '\n');
  StreamSetup setup;
  setup.stdin_file = dir + "/request.json";
  write_file(setup.stdin_file, text);
  ProgramRun run = run_velvane_with("", setup);
  EXPECT_EQ(run.out, failure_json("底图读取失败: No such file or directory (os error 2)"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  // The request itself plus the program and its libraries; twice the size
  // would be 128 MiB more.
  EXPECT_LT(run.peak_rss_kib * 1024, static_cast<long>(text.size() + (std::size_t{24} << 20))) << run.peak_rss_kib;
  remove_tree(dir);
}

}  // namespace
