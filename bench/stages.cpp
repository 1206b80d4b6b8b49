// Per-stage speed of the compose pipeline on one base and one person image,
// in megapixels per second of the pixels each stage works on:
//   load_base, composite        the base (canvas) pixels for the load; the
//                               person's pixels for the blend, which runs in
//                               the base's own buffer
//   load_person                 the person image as stored
//   fit, key, feather           the fitted person
//   fit_rows                    the fitted person, each row made, keyed and
//                               feathered on its own as the streamed run
//                               makes them (fit + key + feather, no raster)
//   encode_png/jpeg/webp        the canvas, written into memory (fd -1)
// Each stage runs on the previous stages' real output; a stage whose input
// could not be made is reported as skipped with the reason.
//
// Usage: velvane_stages BASE PERSON [--benchmark_... flags]
// (bench/run.sh passes the 12 MP base and the person image.)

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/placement_box.h"
#include "base/rgba_raster.h"
#include "output/byte_sink.h"
#include "output/encode_jpeg.h"
#include "output/encode_png.h"
#include "output/encode_webp.h"
#include "pipeline/decode/load.h"
#include "pipeline/stages/chroma_key.h"
#include "pipeline/stages/composite.h"
#include "pipeline/stages/feather.h"
#include "pipeline/stages/fit.h"

namespace {

// The benchmark's job: the box, key and feather of every tool's run.
constexpr PlacementBox JOB_BOX{0.35, 0.3, 0.3, 0.6};
constexpr KeyColour JOB_KEY{0, 255, 0};
constexpr std::int64_t JOB_TOLERANCE = 40;
constexpr std::uint32_t JOB_FEATHER = 6;

// Every stage's input, made once by running the stages before it; a missing
// raster carries the reason it could not be made.
struct StageInputs {
  std::string base_path;
  std::string person_path;
  Result<RgbaRaster> base = Failure("not loaded");
  Result<RgbaRaster> person = Failure("not loaded");
  Result<RgbaRaster> fitted = Failure("not fitted");
  Result<RgbaRaster> keyed = Failure("not keyed");
  Result<RgbaRaster> feathered = Failure("not feathered");
  Result<RgbaRaster> canvas = Failure("not composited");
};

StageInputs prepare(std::string base_path, std::string person_path) {
  StageInputs in;
  in.base_path = std::move(base_path);
  in.person_path = std::move(person_path);
  in.base = load_rgba(in.base_path);
  in.person = load_rgba(in.person_path);
  const auto* base = (in.base.ok() ? &in.base.value() : nullptr);
  const auto* person = (in.person.ok() ? &in.person.value() : nullptr);
  if (base == nullptr || person == nullptr) {
    in.fitted = Failure("needs both loads");
  } else {
    in.fitted = fit_person(*person, JOB_BOX, base->width, base->height);
  }
  if (const auto* fitted = (in.fitted.ok() ? &in.fitted.value() : nullptr)) {
    RgbaRaster keyed = *fitted;
    apply_chroma_key(keyed, JOB_KEY, JOB_TOLERANCE);
    RgbaRaster feathered = keyed;
    feather_edges(feathered, JOB_FEATHER);
    in.keyed = std::move(keyed);
    in.feathered = std::move(feathered);
  } else {
    in.keyed = in.feathered = Failure("needs the fitted person");
  }
  if (base != nullptr && in.feathered.ok()) {
    in.canvas = composite_onto(*base, in.feathered.value(), JOB_BOX);
  } else {
    in.canvas = Failure("needs the base and the feathered person");
  }
  return in;
}

double megapixels(const RgbaRaster& r) { return static_cast<double>(r.width) * r.height / 1e6; }

void count_rate(benchmark::State& state, double mp_per_iteration) {
  state.counters["MP/s"] =
      benchmark::Counter(mp_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MP"] = mp_per_iteration;
}

// The raster, or the run marked skipped with the reason it is missing.
const RgbaRaster* input_or_skip(benchmark::State& state, const Result<RgbaRaster>& v) {
  if (!v.ok()) {
    state.SkipWithError(reason_line_text(v.failure()).c_str());
    return nullptr;
  }
  return &v.value();
}

void bench_load(benchmark::State& state, const std::string& path) {
  double mp = 0;
  for (auto _ : state) {
    auto result = load_rgba(path);
    if (!result.ok()) {
      state.SkipWithError(reason_line_text(result.failure()).c_str());
      break;
    }
    mp = megapixels(result.value());
    benchmark::DoNotOptimize(result.value().pixels.data());
  }
  count_rate(state, mp);
}

void bench_fit(benchmark::State& state, const StageInputs& in) {
  const RgbaRaster* base = input_or_skip(state, in.base);
  const RgbaRaster* person = base ? input_or_skip(state, in.person) : nullptr;
  if (person == nullptr) return;
  // A person that already has the box's size comes back from fit as it is:
  // timing that would take a paused copy of the whole person for every run
  // of next to nothing, hundreds of thousands of them.
  const auto* fitted = (in.fitted.ok() ? &in.fitted.value() : nullptr);
  if (fitted != nullptr && fitted->width == person->width && fitted->height == person->height) {
    state.SkipWithError("the person already has the box's size: fit does nothing");
    return;
  }
  double mp = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RgbaRaster copy = *person;
    state.ResumeTiming();
    auto result = fit_person(std::move(copy), JOB_BOX, base->width, base->height);
    state.PauseTiming();
    if (!result.ok()) {
      state.SkipWithError(reason_line_text(result.failure()).c_str());
      break;
    }
    mp = megapixels(result.value());
    result = Failure("");
    state.ResumeTiming();
  }
  count_rate(state, mp);
}

// The streamed run's person: every fitted row made into one row buffer, then
// keyed and feathered there; the person's copy is made outside the timing.
void bench_fit_rows(benchmark::State& state, const StageInputs& in) {
  const RgbaRaster* base = input_or_skip(state, in.base);
  const RgbaRaster* person = base ? input_or_skip(state, in.person) : nullptr;
  if (person == nullptr) return;
  Result<FitSize> size = fit_size(JOB_BOX, base->width, base->height);
  if (!size.ok()) {
    state.SkipWithError(reason_line_text(size.failure()).c_str());
    return;
  }
  const FitSize target = size.value();
  std::vector<std::uint8_t> row(std::size_t{4} * target.width);
  for (auto _ : state) {
    state.PauseTiming();
    RgbaRaster copy = *person;
    state.ResumeTiming();
    FittedRows rows = begin_fitted_rows(std::move(copy), target);
    for (std::uint32_t y = 0; y < target.height; ++y) {
      next_fitted_row(rows, row.data());
      apply_chroma_key_to_pixels(row.data(), target.width, JOB_KEY, JOB_TOLERANCE);
      feather_row(row.data(), target.width, target.height, y, JOB_FEATHER);
      benchmark::DoNotOptimize(row.data());
    }
    state.PauseTiming();
    rows = FittedRows{};
    state.ResumeTiming();
  }
  count_rate(state, static_cast<double>(target.width) * target.height / 1e6);
}

// A stage that changes the person in place: each run starts from a fresh
// copy of its input, made outside the timing.
template <class Stage>
void bench_in_place(benchmark::State& state, const Result<RgbaRaster>& input, Stage stage) {
  const RgbaRaster* source = input_or_skip(state, input);
  if (source == nullptr) return;
  RgbaRaster work = *source;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.pixels.data(), source->pixels.data(), source->pixels.size());
    state.ResumeTiming();
    stage(work);
    benchmark::ClobberMemory();
  }
  count_rate(state, megapixels(*source));
}

void bench_composite(benchmark::State& state, const StageInputs& in) {
  const RgbaRaster* base = input_or_skip(state, in.base);
  const RgbaRaster* person = base ? input_or_skip(state, in.feathered) : nullptr;
  if (person == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    RgbaRaster copy = *base;
    state.ResumeTiming();
    RgbaRaster canvas = composite_onto(std::move(copy), *person, JOB_BOX);
    state.PauseTiming();
    benchmark::DoNotOptimize(canvas.pixels.data());
    canvas = RgbaRaster{};
    state.ResumeTiming();
  }
  count_rate(state, megapixels(*person));
}

using Encoder = Result<void> (*)(const RgbaRaster&, ByteSink&);

void bench_encode(benchmark::State& state, const StageInputs& in, Encoder encode) {
  const RgbaRaster* canvas = input_or_skip(state, in.canvas);
  if (canvas == nullptr) return;
  auto sink = std::make_unique<ByteSink>();
  sink->memory.reserve(canvas->pixels.size() + canvas->pixels.size() / 8);
  std::size_t bytes = 0;
  for (auto _ : state) {
    sink->memory.clear();
    sink->used = 0;
    sink->error = 0;
    if (Result<void> encoded = encode(*canvas, *sink); !encoded.ok()) {
      state.SkipWithError(encoded.failure().detail.c_str());
      break;
    }
    sink_flush(*sink);
    bytes = sink->memory.size();
    benchmark::DoNotOptimize(sink->memory.data());
  }
  count_rate(state, megapixels(*canvas));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: velvane_stages BASE PERSON [--benchmark_... flags]\n");
    return 2;
  }
  const StageInputs in = prepare(argv[1], argv[2]);

  auto add = [](const char* name, auto&& fn) {
    benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  add("load_base", [&](benchmark::State& s) { bench_load(s, in.base_path); });
  add("load_person", [&](benchmark::State& s) { bench_load(s, in.person_path); });
  add("fit", [&](benchmark::State& s) { bench_fit(s, in); });
  add("fit_rows", [&](benchmark::State& s) { bench_fit_rows(s, in); });
  add("key", [&](benchmark::State& s) {
    bench_in_place(s, in.fitted, [](RgbaRaster& r) { apply_chroma_key(r, JOB_KEY, JOB_TOLERANCE); });
  });
  add("feather", [&](benchmark::State& s) {
    bench_in_place(s, in.keyed, [](RgbaRaster& r) { feather_edges(r, JOB_FEATHER); });
  });
  add("composite", [&](benchmark::State& s) { bench_composite(s, in); });
  add("encode_png", [&](benchmark::State& s) { bench_encode(s, in, encode_png); });
  add("encode_jpeg", [&](benchmark::State& s) { bench_encode(s, in, encode_jpeg); });
  add("encode_webp", [&](benchmark::State& s) { bench_encode(s, in, encode_webp_lossless); });

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
