// Thread scaling of a whole render inside one process: a 3840 x 2160 Direction Center
// frame through MainEntry, driven by our host, on 1, 2, 4, ... threads up to every
// hardware thread, with no file reading or writing around it. The comparison script
// times whole processes, in which reading and writing the frame stay on one thread;
// this is the render alone, the map included.
//
//   wispfield_scaling_bench --benchmark_filter='8-bit'
//
// efficiency = (one thread's time) / (threads x this time), from the one-thread run of
// the same depth and Amount, which runs first. The "machine" rows, first, are the same
// measure for plain arithmetic on every thread: the most this machine allows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "protocol/WispfieldParams.h"

namespace {

constexpr A_long kWidth = 3840;
constexpr A_long kHeight = 2160;

template <typename Pixel>
Pixel FromUnit(float a, float r, float g, float b) {
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
    return {a, r, g, b};
  } else {
    using Channel = decltype(Pixel::alpha);
    const float full = std::is_same_v<Pixel, PF_Pixel8> ? 255.0f : 32768.0f;
    auto c = [full](float v) { return static_cast<Channel>(v * full + 0.5f); };
    return {c(a), c(r), c(g), c(b)};
  }
}

minihost::Module& SharedModule() {
  static minihost::Module module(WISPFIELD_MODULE_PATH);
  return module;
}

// One-thread seconds per (depth, Amount), for the efficiency of the runs after it.
std::map<std::tuple<int, long>, double>& OneThread() {
  static std::map<std::tuple<int, long>, double> seconds;
  return seconds;
}

// Arguments: Amount, threads.
template <typename Pixel>
void BM_Scaling(benchmark::State& state) {
  const minihost::Depth depth = minihost::PixelDepth<Pixel>::value;
  minihost::Host host(SharedModule().entry());
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) {
    state.SkipWithError("setup failed");
    return;
  }
  minihost::World input(kWidth, kHeight, depth);
  minihost::World output(kWidth, kHeight, depth);
  for (A_long y = 0; y < kHeight; ++y)
    for (A_long x = 0; x < kWidth; ++x) {
      const float u = static_cast<float>(x) / kWidth, v = static_cast<float>(y) / kHeight;
      input.At<Pixel>(x, y) = FromUnit<Pixel>(1.0f, 0.5f + 0.5f * std::sin(12.0f * u + 2.0f * v),
                                              0.5f + 0.5f * std::cos(8.0f * v - 3.0f * u), 0.5f);
    }
  host.SetInputLayer(&input);
  host.SetPopup(wispfield::Type, 4);  // Direction Center
  host.SetValue(wispfield::Amount, static_cast<double>(state.range(0)));
  host.SetValue(wispfield::AngleOffset, -60.0);  // with Revolutions 0: 30 degrees
  host.SetValue(wispfield::RidgeSmoothness, 0.0);
  host.SetValue(wispfield::MapSoftness, 0.0);
  const int threads = static_cast<int>(state.range(1));
  host.SetThreads(threads);
  host.SetProductionWorlds(true);  // as a production host: no fill pass over the map world, its memory kept

  host.ResetSampleCount();
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const PF_Err err = host.Render(output);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err != PF_Err_NONE) {
      state.SkipWithError(("render returned " + std::to_string(err)).c_str());
      return;
    }
    benchmark::ClobberMemory();
  }
  const double per_render = total / static_cast<double>(state.iterations());
  const auto key = std::make_tuple(static_cast<int>(depth), static_cast<long>(state.range(0)));
  if (threads == 1) OneThread()[key] = per_render;
  const auto one = OneThread().find(key);
  if (one != OneThread().end()) state.counters["efficiency"] = one->second / (threads * per_render);
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(host.SampleCount()), benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

void Arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"amount", "threads"});
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int amount : {20, 100}) {
    for (int n = 1; n < all; n *= 2) b->Args({amount, n});
    b->Args({amount, all});
  }
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
}

// What the machine itself gives: every thread runs the same fixed amount of independent
// integer arithmetic, touching no memory, so nothing is shared and nothing waits. Its
// efficiency is the ceiling for any compute-bound work here; below 1 it shows cores that
// share their execution units, or a clock that drops as more cores run (common on
// virtual machines), not anything a render does.
std::uint64_t ArithmeticOnly() {
  std::uint64_t a = 1, b = 2, c = 3, d = 4, e = 5, f = 6, g = 7, h = 8;
  for (long i = 0; i < 100'000'000; ++i) {
    a = a * 3 + b;
    b = b * 5 + c;
    c = c * 7 + d;
    d = d * 9 + e;
    e = e * 11 + f;
    f = f * 13 + g;
    g = g * 15 + h;
    h = h * 17 + a;
    benchmark::DoNotOptimize(a);
  }
  return a + b + c + d + e + f + g + h;
}

void BM_Machine(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> team;
    for (int i = 0; i < threads; ++i) team.emplace_back([] { benchmark::DoNotOptimize(ArithmeticOnly()); });
    for (std::thread& thread : team) thread.join();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double per_run = total / static_cast<double>(state.iterations());
  static double one_thread = 0.0;
  if (threads == 1) one_thread = per_run;
  if (one_thread > 0.0) state.counters["efficiency"] = one_thread / per_run;
  state.counters["threads"] = threads;
}

void MachineArguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads"});
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int n = 1; n < all; n *= 2) b->Args({n});
  b->Args({all});
  b->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
}

BENCHMARK(BM_Machine)->Name("machine")->Apply(MachineArguments);
BENCHMARK(BM_Scaling<PF_Pixel8>)->Name("8-bit")->Apply(Arguments);
BENCHMARK(BM_Scaling<PF_Pixel16>)->Name("16-bit")->Apply(Arguments);
BENCHMARK(BM_Scaling<PF_PixelFloat>)->Name("float")->Apply(Arguments);

}  // namespace

BENCHMARK_MAIN();
