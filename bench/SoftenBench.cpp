// The map softening on one thread, as a render runs it: both passes over a map of a
// 1920 x 1080 or 3840 x 2160 frame at a softness of 4, 15 and 100.
//
//   wispfield_soften_bench --benchmark_filter=3840
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "render/MapSoftener.h"

namespace {

// Arguments: width, height, radius.
void BM_Soften(benchmark::State& state) {
  const A_long width = static_cast<A_long>(state.range(0));
  const A_long height = static_cast<A_long>(state.range(1));
  const double radius = static_cast<double>(state.range(2));
  std::vector<float> map(static_cast<std::size_t>(width) * height);
  std::uint32_t seed = 1;
  for (float& v : map) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / 16777216.0f;
  }
  PF_EffectWorld world{};
  world.width = width;
  world.height = height;
  world.rowbytes = width * static_cast<A_long>(sizeof(float));
  world.data = map.data();
  for (auto _ : state) {
    wispfield::SoftenMap(radius, radius, world);
    benchmark::ClobberMemory();
  }
  state.counters["values_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * width * height, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Soften)
    ->ArgNames({"width", "height", "radius"})
    ->Args({1920, 1080, 4})
    ->Args({1920, 1080, 15})
    ->Args({3840, 2160, 15})
    ->Args({3840, 2160, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
