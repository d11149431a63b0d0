// Whole renders of a 1920 x 1080 frame through MainEntry, for every streak type at every
// depth, at a short and a long Amount, on one thread and on all of them.
//
//   wispfield_bench --benchmark_filter='float/type:5'
//
// pixels_per_second counts output pixels; samples_per_second counts the host's sub-pixel
// samples, which is where a streak render spends its time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "protocol/WispfieldParams.h"

namespace {

using minihost::Depth;

constexpr A_long kWidth = 1920;
constexpr A_long kHeight = 1080;

// Channels in 0..1, stored at the depth's own scale.
template <typename Pixel>
Pixel MakePixel(float a, float r, float g, float b);
template <>
PF_Pixel8 MakePixel<PF_Pixel8>(float a, float r, float g, float b) {
  auto c = [](float v) { return static_cast<A_u_char>(v * 255.0f + 0.5f); };
  return {c(a), c(r), c(g), c(b)};
}
template <>
PF_Pixel16 MakePixel<PF_Pixel16>(float a, float r, float g, float b) {
  auto c = [](float v) { return static_cast<A_u_short>(v * 32768.0f + 0.5f); };
  return {c(a), c(r), c(g), c(b)};
}
template <>
PF_PixelFloat MakePixel<PF_PixelFloat>(float a, float r, float g, float b) {
  return {a, r, g, b};
}

// Broad, slow waves: the map (the frame's own luminance) has gentle slopes everywhere,
// like a soft photographic layer, so streaks run at most of their length.
template <typename Pixel>
void FillSmooth(minihost::World& world) {
  for (A_long y = 0; y < world.height(); ++y)
    for (A_long x = 0; x < world.width(); ++x) {
      const float u = static_cast<float>(x) / kWidth, v = static_cast<float>(y) / kHeight;
      const float r = 0.5f + 0.5f * std::sin(6.0f * u + 2.0f * v);
      const float g = 0.5f + 0.5f * std::cos(4.0f * v - 3.0f * u);
      const float b = 0.5f + 0.5f * std::sin(5.0f * (u + v));
      world.At<Pixel>(x, y) = MakePixel<Pixel>(1.0f, r, g, b);
    }
}

minihost::Module& SharedModule() {
  static minihost::Module module(WISPFIELD_MODULE_PATH);
  return module;
}

// Arguments: type (1 to 5), Amount, threads (0: every hardware thread).
template <typename Pixel>
void BM_Render(benchmark::State& state) {
  const Depth depth = minihost::PixelDepth<Pixel>::value;
  minihost::Host host(SharedModule().entry());
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) {
    state.SkipWithError("setup failed");
    return;
  }
  minihost::World input(kWidth, kHeight, depth);
  minihost::World output(kWidth, kHeight, depth);
  FillSmooth<Pixel>(input);
  host.SetInputLayer(&input);
  host.SetPopup(wispfield::Type, static_cast<A_long>(state.range(0)));
  host.SetValue(wispfield::Amount, static_cast<double>(state.range(1)));
  host.SetValue(wispfield::AngleOffset, 0.0);
  host.SetValue(wispfield::RidgeSmoothness, 0.0);
  host.SetPopup(wispfield::Property, static_cast<A_long>(wispfield::MapProperty::Luminance));
  host.SetValue(wispfield::MapSoftness, 4.0);
  host.SetThreads(static_cast<int>(state.range(2)));
  host.SetProductionWorlds(true);  // as a production host: no fill pass over the map world, its memory kept

  host.ResetSampleCount();
  for (auto _ : state) {
    const PF_Err err = host.Render(output);
    if (err != PF_Err_NONE) {
      state.SkipWithError(("render returned " + std::to_string(err)).c_str());
      break;
    }
    benchmark::ClobberMemory();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["pixels_per_second"] =
      benchmark::Counter(iterations * kWidth * kHeight, benchmark::Counter::kIsRate);
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(host.SampleCount()), benchmark::Counter::kIsRate);
  state.counters["threads"] = host.Threads();
}

void RenderArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"type", "amount", "threads"});
  for (int threads : {1, 0})
    for (int type = 1; type <= 5; ++type)
      for (int amount : {20, 100}) b->Args({type, amount, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
}

BENCHMARK(BM_Render<PF_Pixel8>)->Name("8-bit")->Apply(RenderArguments);
BENCHMARK(BM_Render<PF_Pixel16>)->Name("16-bit")->Apply(RenderArguments);
BENCHMARK(BM_Render<PF_PixelFloat>)->Name("float")->Apply(RenderArguments);

}  // namespace

BENCHMARK_MAIN();
