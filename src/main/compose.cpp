#include "main/compose.h"

#include <new>
#include <string>
#include <utility>
#include <variant>

#include "main/request_text.h"
#include "output/write_output.h"
#include "pipeline/chroma_key.h"
#include "pipeline/composite.h"
#include "pipeline/feather.h"
#include "pipeline/fit.h"
#include "pipeline/load.h"
#include "pipeline/load_failure.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"

namespace {

// The value of a stage result, or the end of the run with its failure reason.
template <class T>
T take_or_fail(std::variant<T, std::string>&& result, std::string_view prefix) {
  if (auto* reason = std::get_if<std::string>(&result)) fail_and_exit(std::string(prefix) + *reason);
  return std::move(std::get<T>(result));
}

// The fixed texts in front of a stage's failure detail.
constexpr std::string_view STDIN_FAILED = "无法读取 stdin";
constexpr std::string_view BASE_FAILED = "底图读取失败: ";
constexpr std::string_view PERSON_FAILED = "人物图读取失败: ";
constexpr std::string_view DIRECTORY_FAILED = "创建输出目录失败: ";
constexpr std::string_view SAVE_FAILED = "保存输出失败: ";

// Runs one step of the run; when memory runs out inside it, the run ends
// with `prefix` + `detail`, the reason of the family that step belongs to:
//   reading and parsing the request  "无法读取 stdin" (the request could not be taken in)
//   loading the base                 "底图读取失败: Memory limit exceeded"
//   loading the person, fitting, the chroma key, the feather and
//   compositing                      "人物图读取失败: Memory limit exceeded"
//   writing the output               "保存输出失败: Memory limit exceeded"
// Everything after the person's load works on the person raster at the box's
// size, so a box too large for memory shows as the person image that could
// not be brought in; the same words as a decoded image over the budget.
template <class Step>
auto guarded(std::string_view prefix, std::string_view detail, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    fail_and_exit(std::string(prefix) + std::string(detail));
  }
}

ComposeRequest take_request() {
  std::optional<std::string> input = read_standard_input();
  if (!input) fail_and_exit(STDIN_FAILED);
  std::string_view text = trim_unicode_white_space(*input);
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) fail_and_exit("JSON 解析失败: " + json_error_text(*error, text));
  return take_or_fail(parse_request(std::get<JsonValue>(parsed)), "");
}

}  // namespace

void run_compose() {
  // The request text and document go when the request is made.
  ComposeRequest request = guarded(STDIN_FAILED, "", take_request);

  RgbaRaster base =
      guarded(BASE_FAILED, MEMORY_LIMIT_TEXT, [&] { return take_or_fail(load_rgba(request.base), BASE_FAILED); });
  RgbaRaster canvas = guarded(PERSON_FAILED, MEMORY_LIMIT_TEXT, [&] {
    RgbaRaster person = take_or_fail(load_rgba(request.person), PERSON_FAILED);
    RgbaRaster fitted = take_or_fail(fit_person(std::move(person), request.box, base.width, base.height), "");
    apply_chroma_key(fitted, request.key, request.tolerance);
    feather_edges(fitted, request.feather);
    return composite_onto(std::move(base), fitted, request.box);
  });

  guarded(SAVE_FAILED, MEMORY_LIMIT_TEXT, [&] {
    if (auto failure = write_output(canvas, request.out)) {
      bool directory = failure->kind == OutputFailure::Kind::Directory;
      fail_and_exit(std::string(directory ? DIRECTORY_FAILED : SAVE_FAILED) + failure->detail);
    }
  });
  report_success(request.out, canvas.width, canvas.height);
}
