#include "main/compose.h"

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

}  // namespace

void run_compose() {
  std::optional<std::string> input = read_standard_input();
  if (!input) fail_and_exit("无法读取 stdin");
  std::string_view text = trim_unicode_white_space(*input);

  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) fail_and_exit("JSON 解析失败: " + json_error_text(*error, text));
  ComposeRequest request = take_or_fail(parse_request(std::get<JsonValue>(parsed)), "");
  parsed = JsonValue{};
  input.reset();

  RgbaRaster base = take_or_fail(load_rgba(request.base), "底图读取失败: ");
  RgbaRaster person = take_or_fail(load_rgba(request.person), "人物图读取失败: ");

  RgbaRaster fitted = take_or_fail(fit_person(std::move(person), request.box, base.width, base.height), "");
  apply_chroma_key(fitted, request.key, request.tolerance);
  feather_edges(fitted, request.feather);
  RgbaRaster canvas = composite_onto(std::move(base), fitted, request.box);
  fitted = RgbaRaster{};

  if (auto failure = write_output(canvas, request.out)) {
    bool directory = failure->kind == OutputFailure::Kind::Directory;
    fail_and_exit((directory ? "创建输出目录失败: " : "保存输出失败: ") + failure->detail);
  }
  report_success(request.out, canvas.width, canvas.height);
}
