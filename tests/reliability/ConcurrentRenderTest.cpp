// Renders on many threads at once, as a host that renders frames in parallel sends them:
// one loaded module, every thread with hosts of its own, different frames, types,
// depths, map sources and scales in flight together, and each host's iterations fanning
// out over threads of their own as well. Every result must be, byte for byte, the same
// render done alone on one thread, and every host's ledger balanced. Run under
// ThreadSanitizer by scripts/tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "minihost/Module.h"
#include "minihost/World.h"
#include "tests/reliability/Stage.h"

namespace wispfield::reliability {
namespace {

using minihost::Depth;

constexpr int kRenderThreads = 8;
constexpr int kRounds = 3;  // each thread renders every job of its share this often

// Every depth and type, both map sources, four frames of the animated "Amount", and a
// few scaled renders; sizes differ so that concurrent renders differ in length too.
std::vector<Scene> Jobs() {
  std::vector<Scene> jobs;
  int n = 0;
  for (const Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    for (A_long type = 1; type <= 5; ++type) {
      for (const bool map_layer : {false, true}) {
        Scene scene;
        scene.depth = depth;
        scene.type = type;
        scene.map_layer = map_layer;
        scene.width = 23 + 4 * (n % 3);
        scene.height = 15 + 3 * (n % 4);
        scene.frame = (n * 7) % 31;
        if (n % 5 == 3) scene.downsample = {1, 2};
        if (n % 7 == 4) scene.pixel_aspect = {2, 1};
        jobs.push_back(scene);
        ++n;
      }
    }
  }
  return jobs;
}

TEST(ConcurrentRenderTest, RendersOnManyThreadsAtOnceEqualTheSameRendersDoneAlone) {
  const minihost::Module module(WISPFIELD_MODULE_PATH);
  const std::vector<Scene> jobs = Jobs();

  // Done alone first: one render at a time, on one thread.
  std::vector<std::vector<std::uint8_t>> alone;
  for (const Scene& scene : jobs) {
    Stage stage(module, scene, 1);
    ASSERT_EQ(stage.Run(), PF_Err_NONE) << scene.Name();
    alone.push_back(PixelBytes(stage.output()));
  }
  // The jobs must differ from each other, or equal results would prove nothing.
  for (std::size_t i = 1; i < jobs.size(); ++i) ASSERT_NE(alone[i], alone[i - 1]) << jobs[i].Name();

  struct Mismatch {
    std::string what;
  };
  std::vector<std::vector<Mismatch>> mismatches(kRenderThreads);
  std::atomic<int> renders{0};
  std::latch start(kRenderThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRenderThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Every thread walks all the jobs, each from another starting point, so that
        // different jobs are in flight together.
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          const std::size_t j =
              (k + static_cast<std::size_t>(t) * 5 + static_cast<std::size_t>(round)) % jobs.size();
          Stage stage(module, jobs[j], 2);
          const PF_Err err = stage.Run();
          renders.fetch_add(1, std::memory_order_relaxed);
          if (err != PF_Err_NONE)
            mismatches[t].push_back({jobs[j].Name() + " returned " + std::to_string(err)});
          else if (PixelBytes(stage.output()) != alone[j])
            mismatches[t].push_back({jobs[j].Name() + " differs from the render done alone"});
          if (!stage.host().Ledger().Balanced())
            mismatches[t].push_back({jobs[j].Name() + ": " + stage.host().Ledger().Report()});
          if (!stage.OutputPaddingIntact() || !stage.LayersUntouched())
            mismatches[t].push_back({jobs[j].Name() + " wrote outside the output's pixels"});
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kRenderThreads; ++t)
    for (const Mismatch& m : mismatches[t]) ADD_FAILURE() << "thread " << t << ": " << m.what;
  EXPECT_EQ(renders.load(), kRenderThreads * kRounds * static_cast<int>(jobs.size()));
  std::printf("[ reliability ] %d renders on %d threads at once, each equal to the render done alone\n",
              renders.load(), kRenderThreads);
}

}  // namespace
}  // namespace wispfield::reliability
