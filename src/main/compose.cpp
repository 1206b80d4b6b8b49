#include "main/compose.h"

#include <new>
#include <string>
#include <utility>

#include "main/compose_streamed.h"
#include "main/request_text.h"
#include "output/write_output.h"
#include "pipeline/chroma_key.h"
#include "pipeline/composite.h"
#include "pipeline/feather.h"
#include "pipeline/fit.h"
#include "pipeline/load.h"
#include "protocol/failure.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"

namespace {

[[noreturn]] void fail(Reason reason, std::string_view detail = {}) { fail_and_exit(reason_line_text(reason, detail)); }

// The value of a stage result, or the end of the run with the failure the
// stage named.
template <class T>
T take_or_fail(Result<T>&& result) {
  if (!result.ok()) fail_and_exit(reason_line_text(result.failure()));
  return std::move(result).value();
}

// The same for a load, whose failure detail the driver names by the image it
// was loading.
RgbaRaster take_loaded_or_fail(Result<RgbaRaster>&& loaded, Reason image) {
  if (!loaded.ok()) fail(image, loaded.failure().detail);
  return std::move(loaded).value();
}

// Runs one step of the run; when memory runs out inside it, the run ends
// with `reason` + `detail`, the reason of the family that step belongs to:
//   reading and parsing the request  "无法读取 stdin" (the request could not be taken in)
//   loading the base                 "底图读取失败: Memory limit exceeded"
//   loading the person, fitting, the chroma key, the feather and
//   compositing                      "人物图读取失败: Memory limit exceeded"
//   writing the output               "保存输出失败: Memory limit exceeded"
// Everything after the person's load works on the person raster at the box's
// size, so a box too large for memory shows as the person image that could
// not be brought in; the same words as a decoded image over the budget.
template <class Step>
auto guarded(Reason reason, std::string_view detail, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    fail(reason, detail);
  }
}

ComposeRequest take_request() {
  std::string input = take_or_fail(read_standard_input());
  std::string_view text = trim_unicode_white_space(input);
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) fail(Reason::JsonInvalid, json_error_text(*error, text));
  return take_or_fail(parse_request(std::get<JsonValue>(parsed)));
}

}  // namespace

void run_compose(ComposeRun run) {
  // The request text and document go when the request is made.
  ComposeRequest request = guarded(Reason::StdinUnreadable, "", take_request);

  if (run == ComposeRun::StreamedWhereItCan) {
    StreamedOutcome streamed = compose_streamed(request);
    if (streamed.taken) {
      if (streamed.failure) fail_and_exit(reason_line_text(*streamed.failure));
      report_success(request.out, streamed.width, streamed.height);
      return;
    }
  }

  RgbaRaster base = guarded(Reason::BaseUnreadable, MEMORY_LIMIT_TEXT,
                            [&] { return take_loaded_or_fail(load_rgba(request.base), Reason::BaseUnreadable); });
  RgbaRaster canvas = guarded(Reason::PersonUnreadable, MEMORY_LIMIT_TEXT, [&] {
    RgbaRaster person = take_loaded_or_fail(load_rgba(request.person), Reason::PersonUnreadable);
    RgbaRaster fitted = take_or_fail(fit_person(std::move(person), request.box, base.width, base.height));
    apply_chroma_key(fitted, request.key, request.tolerance);
    feather_edges(fitted, request.feather);
    return composite_onto(std::move(base), fitted, request.box);
  });

  guarded(Reason::SaveFailed, MEMORY_LIMIT_TEXT, [&] {
    Result<void> written = write_output(canvas, request.out);
    if (!written.ok()) fail_and_exit(reason_line_text(written.failure()));
  });
  report_success(request.out, canvas.width, canvas.height);
}
