// The program's standard streams and arguments as callers set them up:
// arguments ignored, standard input missing or a regular file, standard
// output missing, without a reader, full or a file. The request cases
// themselves are in request_test.cpp.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

std::string parse_failure(const std::string& error) { return failure_json("JSON 解析失败: " + error); }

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
  // The child's peak counts the test process's own peak too (the spawn
  // shares its memory until the exec): the text is made in one allocation, as
  // a buffer grown and freed would stay resident under AddressSanitizer.
  std::string text;
  text.reserve(PADDING + request.size());
  text.append(PADDING / 2, ' ');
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
  if (!SANITIZED) {
    EXPECT_LT(run.peak_rss_kib * 1024, static_cast<long>(text.size() + (std::size_t{24} << 20))) << run.peak_rss_kib;
  }
  remove_tree(dir);
}

}  // namespace
