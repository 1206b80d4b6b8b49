#include "main/compose.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include "base/failure.h"
#include "base/failure_details.h"
#include "main/compose_streamed.h"
#include "main/request_text.h"
#include "output/write_output.h"
#include "pipeline/decode/load.h"
#include "pipeline/stages/chroma_key.h"
#include "pipeline/stages/composite.h"
#include "pipeline/stages/feather.h"
#include "pipeline/stages/fit.h"
#include "protocol/json.h"
#include "protocol/request.h"
#include "protocol/result.h"

namespace {

[[noreturn]] void fail(Reason reason, std::string_view detail = {}) { fail_and_exit(reason, detail); }

// The value of a stage result, or the end of the run with the failure the
// stage named.
template <class T>
T take_or_fail(Result<T>&& result) {
  if (!result.ok()) fail_and_exit(result.failure());
  return std::move(result).value();
}

// The same for a load, whose failure detail the driver names by the image it
// was loading.
RgbaRaster take_loaded_or_fail(Result<RgbaRaster>&& loaded, Reason image) {
  if (!loaded.ok()) fail(image, loaded.failure().detail);
  return std::move(loaded).value();
}

// What running out of memory adds to the fixed text of a step's family.
constexpr std::string_view out_of_memory_detail(Reason reason) {
  return reason == Reason::StdinUnreadable ? std::string_view() : std::string_view(MEMORY_LIMIT_TEXT);
}

// std::terminate while a step of the family `reason` runs. Nothing in the run
// throws but the allocation functions (std::bad_alloc) and the containers
// (std::length_error, for a size beyond any memory), so this is memory
// running out where the exception could not be delivered: the exception
// object itself could not be allocated (neither the heap nor the runtime's
// emergency pool had room, which happens under a limit just above what the
// program needs to start), or it met a function that may not throw. The run
// ends with the family's line, written without taking memory, and without
// unwinding further.
template <Reason reason>
[[noreturn]] void end_out_of_memory() {
  fail_and_exit_at_once(reason, out_of_memory_detail(reason));
}

// While it lives, std::terminate ends the run as the step of `reason` running
// out of memory; then the handler from before is back.
template <Reason reason>
struct TerminateAsOutOfMemory {
  std::terminate_handler before = std::set_terminate(end_out_of_memory<reason>);
  ~TerminateAsOutOfMemory() { std::set_terminate(before); }
};

// Runs one step of the run; when memory runs out inside it, the run ends
// with the reason of the family that step belongs to, and for all but the
// first the detail "Memory limit exceeded":
//   reading and parsing the request  "无法读取 stdin" (the request could not be taken in)
//   loading the base                 "底图读取失败: Memory limit exceeded"
//   loading the person, fitting, the chroma key, the feather and
//   compositing                      "人物图读取失败: Memory limit exceeded"
//   writing the output               "保存输出失败: Memory limit exceeded"
// Everything after the person's load works on the person raster at the box's
// size, so a box too large for memory shows as the person image that could
// not be brought in; the same words as a decoded image over the budget.
// Memory runs out as a std::bad_alloc caught here, or, where even that
// exception cannot be made, through std::terminate; both give the same line.
template <Reason reason, class Step>
auto guarded(Step&& step) -> decltype(step()) {
  try {
    TerminateAsOutOfMemory<reason> terminate_handler;
    return step();
  } catch (const std::bad_alloc&) {
    fail(reason, out_of_memory_detail(reason));
  }
}

ComposeRequest take_request() {
  RequestText input = take_or_fail(read_standard_input());
  std::string_view text = trim_unicode_white_space(input.view());
  auto parsed = parse_json(text);
  if (auto* error = std::get_if<JsonError>(&parsed)) fail(Reason::JsonInvalid, json_error_text(*error, text));
  return take_or_fail(parse_request(std::get<JsonValue>(parsed)));
}

}  // namespace

void run_compose(ComposeRun run) {
  // The request text and document go when the request is made.
  ComposeRequest request = guarded<Reason::StdinUnreadable>(take_request);

  if (run == ComposeRun::StreamedWhereItCan) {
    // The streamed run names its own memory failures by the step they meet;
    // where not even the exception could be made, the base it streams is
    // what the run was loading.
    StreamedOutcome streamed = guarded<Reason::BaseUnreadable>([&] { return compose_streamed(request); });
    if (streamed.taken) {
      if (streamed.failure) fail_and_exit(*streamed.failure);
      report_success(request.out, streamed.width, streamed.height);
      return;
    }
  }

  RgbaRaster base = guarded<Reason::BaseUnreadable>(
      [&] { return take_loaded_or_fail(load_rgba(request.base), Reason::BaseUnreadable); });
  RgbaRaster canvas = guarded<Reason::PersonUnreadable>([&] {
    RgbaRaster person = take_loaded_or_fail(load_rgba(request.person), Reason::PersonUnreadable);
    RgbaRaster fitted = take_or_fail(fit_person(std::move(person), request.box, base.width, base.height));
    apply_chroma_key(fitted, request.key, request.tolerance);
    feather_edges(fitted, request.feather);
    return composite_onto(std::move(base), fitted, request.box);
  });

  guarded<Reason::SaveFailed>([&] {
    Result<void> written = write_output(canvas, request.out);
    if (!written.ok()) fail_and_exit(written.failure());
  });
  report_success(request.out, canvas.width, canvas.height);
}
