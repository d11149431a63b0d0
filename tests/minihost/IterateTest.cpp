/*
 * Tests the host's 8-bit, 16-bit and float pixel iteration by calling it directly with small pixel
 * functions instead of through an effect. A test puts its state in a struct on its own stack and
 * passes the address as refcon; the pixel function casts it back and counts or compares there, and
 * the test reads the results once the iteration has returned. Since pixel functions may run on
 * several threads at once, the counters they share are atomic. Thread count, cancel state,
 * progress and rows handlers and sample counting belong to the host, so a setting carries over to
 * later iterations on the same host until it is changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "minihost/Host.h"

namespace minihost {
namespace {

// Answers every command with success. A Host is built around an effect entry point, and these
// tests use only its callbacks.
PF_Err NoEffect(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) { return PF_Err_NONE; }

// What a pixel function saw: calls per pixel, and whether the pointers were the right ones.
struct Seen {
  // May be null, for an iteration without a source; Record then expects a null input pointer. dst
  // must be a real world, as the constructor reads its size.
  PF_EffectWorld* src;
  PF_EffectWorld* dst;
  A_long width;
  // One counter per destination pixel, row after row without padding. The vector gets its full
  // size in the constructor because atomics can be neither copied nor moved, so it could not grow
  // later.
  std::vector<std::atomic<int>> calls;
  std::atomic<int> wrong_pointers{0};
  Seen(PF_EffectWorld* s, PF_EffectWorld* d)
      : src(s), dst(d), width(d->width), calls(static_cast<std::size_t>(d->width * d->height)) {}
};

// Steps down by rowbytes on a char pointer, since a row may take more bytes than its pixels, and
// casts to Pixel only then, so that x counts pixels and not bytes.
template <typename Pixel>
Pixel* At(PF_EffectWorld* w, A_long x, A_long y) {
  return reinterpret_cast<Pixel*>(static_cast<char*>(w->data) + y * w->rowbytes) + x;
}

// Works out for itself where pixel (x, y) lies in both worlds and compares that with the pointers
// it was handed. Mismatches are counted and not returned as errors, so the iteration runs to its
// end and the test sees the total. It writes no pixel.
template <typename Pixel>
PF_Err Record(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out) {
  Seen* seen = static_cast<Seen*>(refcon);
  // Row-major index by the destination's width: in a world 601 wide, pixel (2, 1) is counter 1 *
  // 601 + 2 = 603.
  seen->calls[static_cast<std::size_t>(y * seen->width + x)]++;
  Pixel* want_in = seen->src ? At<Pixel>(seen->src, x, y) : nullptr;
  if (in != want_in || out != At<Pixel>(seen->dst, x, y)) seen->wrong_pointers++;
  return PF_Err_NONE;
}

// Picks the iteration callback that fits the pixel type. The choice must be made with if
// constexpr: fn has the type of one depth only, and the calls for the other two would not compile
// with it.
template <typename Pixel>
PF_Err Iterate(Host& host, A_long base, A_long final, PF_EffectWorld* src, const PF_Rect* area, void* refcon,
               PF_Err (*fn)(void*, A_long, A_long, Pixel*, Pixel*), PF_EffectWorld* dst) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel8>)
    return host.Utils().iterate(host.InData(), base, final, src, area, refcon, fn, dst);
  else if constexpr (std::is_same_v<Pixel, PF_Pixel16>)
    return host.Utils().iterate16(host.InData(), base, final, src, area, refcon, fn, dst);
  else
    return host.IterateFloatSuite().iterate(host.InData(), base, final, src, area, refcon, fn, dst);
}

// Empty fixture that only carries the pixel type; each typed test below runs once per type in
// Pixels.
template <typename Pixel>
class IterateAllDepths : public ::testing::Test {};
using Pixels = ::testing::Types<PF_Pixel8, PF_Pixel16, PF_PixelFloat>;
TYPED_TEST_SUITE(IterateAllDepths, Pixels);

TYPED_TEST(IterateAllDepths, CallsEveryPixelOnceWithItsOwnPointers) {
  using Pixel = TypeParam;
  const Depth depth = PixelDepth<Pixel>::value;
  // Wide enough that each row is walked in several runs of columns, the last one short.
  constexpr A_long kWidth = 601;
  for (int threads : {1, 4}) {
    Host host(NoEffect);
    host.SetThreads(threads);
    World src(kWidth, 23, depth), dst(kWidth, 23, depth);
    {
      Seen seen(src.get(), dst.get());
      ASSERT_EQ(Iterate<Pixel>(host, 0, 23, src.get(), nullptr, &seen, Record<Pixel>, dst.get()),
                PF_Err_NONE);
      for (auto& c : seen.calls) ASSERT_EQ(c.load(), 1) << threads << " threads";
      EXPECT_EQ(seen.wrong_pointers.load(), 0);
    }
    {
      // No source: the pixel function gets a null source pointer.
      Seen seen(nullptr, dst.get());
      ASSERT_EQ(Iterate<Pixel>(host, 0, 23, nullptr, nullptr, &seen, Record<Pixel>, dst.get()), PF_Err_NONE);
      for (auto& c : seen.calls) ASSERT_EQ(c.load(), 1);
      EXPECT_EQ(seen.wrong_pointers.load(), 0);
    }
    {
      // An area: its pixels only, and the part beyond the world is cut off.
      Seen seen(src.get(), dst.get());
      // Left, top, right, bottom, with right and bottom exclusive. The right edge of 604 is cut to
      // 601, which leaves columns 3 to 600 of rows 5 to 8: 598 * 4 = 2392 pixels called once and
      // the others not at all.
      const PF_Rect area{3, 5, kWidth + 3, 9};
      ASSERT_EQ(Iterate<Pixel>(host, 0, 23, src.get(), &area, &seen, Record<Pixel>, dst.get()), PF_Err_NONE);
      EXPECT_EQ(seen.wrong_pointers.load(), 0);
      for (A_long y = 0; y < 23; ++y)
        for (A_long x = 0; x < kWidth; ++x)
          ASSERT_EQ(seen.calls[static_cast<std::size_t>(y * kWidth + x)].load(),
                    (x >= 3 && y >= 5 && y < 9) ? 1 : 0)
              << x << "," << y;
    }
    EXPECT_TRUE(src.PaddingIntact() && dst.PaddingIntact());
  }
}

// A row-dependent, position-dependent result: several threads must give exactly what one
// gives.
PF_Err Pattern(void*, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out) {
  // Sets all four channels from the position and the source, so once every pixel has been visited
  // nothing of the output's initial contents is left to disturb the comparison.
  out->alpha = static_cast<A_u_short>((x * 31 + y * 17) & 0x7FFF);
  out->red = in->red;
  out->green = static_cast<A_u_short>(y);
  out->blue = static_cast<A_u_short>(x);
  return PF_Err_NONE;
}

TEST(Iterate, SeveralThreadsGiveWhatOneGives) {
  World src(101, 67, Depth::k16);
  for (A_long y = 0; y < 67; ++y)
    for (A_long x = 0; x < 101; ++x) src.At<PF_Pixel16>(x, y).red = static_cast<A_u_short>(x * y);
  World one(101, 67, Depth::k16, Fill::kGarbage), many(101, 67, Depth::k16, Fill::kGarbage);
  Host host(NoEffect);
  host.SetThreads(1);
  ASSERT_EQ(host.Utils().iterate16(host.InData(), 0, 67, src.get(), nullptr, nullptr, Pattern, one.get()), 0);
  host.SetThreads(8);
  ASSERT_EQ(host.Utils().iterate16(host.InData(), 0, 67, src.get(), nullptr, nullptr, Pattern, many.get()),
            0);
  // Compares row by row and only the 101 pixels of each, so bytes between rows play no part.
  for (A_long y = 0; y < 67; ++y)
    ASSERT_EQ(std::memcmp(one.Row(y), many.Row(y), 101 * sizeof(PF_Pixel16)), 0) << "row " << y;
}

// State for StopAt: the pixel to stop at and how. A position of (-1, -1) matches no pixel, which
// turns StopAt into a plain call counter.
struct Stopper {
  Stopper(Host* h, A_long x, A_long y, PF_Err c) : host(h), stop_x(x), stop_y(y), code(c) {}
  Host* host;
  A_long stop_x, stop_y;
  PF_Err code;  // 0: cancel the host instead
  std::atomic<int> calls{0};
};

PF_Err StopAt(void* refcon, A_long x, A_long y, PF_Pixel8*, PF_Pixel8*) {
  Stopper* s = static_cast<Stopper*>(refcon);
  // Counted before the position is tested, so the stopping pixel is part of the total.
  s->calls++;
  if (x == s->stop_x && y == s->stop_y) {
    if (s->code == 0) {
      // Returns success after cancelling, so the iteration can learn of the stop only from the
      // host and not from the pixel function's result.
      s->host->Cancel();
      return PF_Err_NONE;
    }
    return s->code;
  }
  return PF_Err_NONE;
}

TEST(Iterate, FirstPixelErrorStopsTheIterationAndIsReturned) {
  Host host(NoEffect);
  World dst(10, 6, Depth::k8);
  host.SetThreads(1);
  Stopper one{&host, 3, 2, 42};
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 6, nullptr, nullptr, &one, StopAt, dst.get()), 42);
  // Rows 0 and 1 in full make 20 calls, and row 2 adds columns 0 to 3, the failing pixel included:
  // 24.
  EXPECT_EQ(one.calls.load(), 2 * 10 + 4);  // nothing after the failing pixel
  host.SetThreads(4);
  Stopper many{&host, 3, 2, 42};
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 6, nullptr, nullptr, &many, StopAt, dst.get()), 42);
  // With four threads the others may be anywhere when the error occurs, so the exact count depends
  // on timing. The test asks only that some of the 60 pixels were skipped.
  EXPECT_LT(many.calls.load(), 60);
}

TEST(Iterate, CancelledHostStopsWithInterruptCancel) {
  Host host(NoEffect);
  World dst(10, 40, Depth::k8);
  host.SetThreads(1);
  // Cancelled during the iteration (as by Ctrl-C): the rows after the current chunk are not run.
  Stopper during{&host, 0, 1, 0};
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 40, nullptr, nullptr, &during, StopAt, dst.get()),
            PF_Interrupt_CANCEL);
  EXPECT_LT(during.calls.load(), 400);
  // Cancelled before: no pixel at all.
  Stopper before{&host, -1, -1, 0};
  // The host is still cancelled from the iteration above; nothing cancels it anew here, as this
  // stopper matches no pixel.
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 40, nullptr, nullptr, &before, StopAt, dst.get()),
            PF_Interrupt_CANCEL);
  EXPECT_EQ(before.calls.load(), 0);
  host.ClearCancel();
  // The same stopper goes on counting from 0, so the 400 below are exactly the 10 * 40 pixels of
  // this one run.
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 40, nullptr, nullptr, &before, StopAt, dst.get()), 0);
  EXPECT_EQ(before.calls.load(), 400);
  // A scripted progress answer of PF_Interrupt_CANCEL cancels as well.
  host.Faults().AnswerProgress(PF_Interrupt_CANCEL);
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 40, nullptr, nullptr, &before, StopAt, dst.get()),
            PF_Interrupt_CANCEL);
}

TEST(Iterate, ReportsProgressFromBaseToFinalOnTheCallingThread) {
  Host host(NoEffect);
  host.SetThreads(4);
  std::vector<std::pair<A_long, A_long>> reports;
  std::set<std::thread::id> reporters;
  // Fills the vector and the set without a lock. That relies on reports arriving on the calling
  // thread alone, which the last check of this test demands.
  host.SetProgressHandler([&](A_long count, A_long total) {
    reports.emplace_back(count, total);
    reporters.insert(std::this_thread::get_id());
  });
  World dst(8, 200, Depth::k8);
  Stopper none{&host, -1, -1, 0};
  // Base and final are bounds for the progress count and not row numbers: the world has rows 0 to
  // 199, while the reports run from 100 to 300.
  ASSERT_EQ(host.Utils().iterate(host.InData(), 100, 300, nullptr, nullptr, &none, StopAt, dst.get()), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), std::make_pair(A_long{300}, A_long{300}));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first, 100);
    EXPECT_LE(reports[i].first, 300);
    if (i > 0) {
      // Equal neighbours are allowed; the count may stand still between two reports but must not
      // go back.
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
  }
  EXPECT_EQ(reporters, std::set<std::thread::id>{std::this_thread::get_id()});
}

// One parameter block is shared by all threads of an iteration. The source goes in here and not
// through the iteration's own source argument, which these tests leave null.
struct Sampler {
  Host* host;
  PF_SampPB block;
};

PF_Err SampleThree(void* refcon, A_long x, A_long y, PF_PixelFloat*, PF_PixelFloat* out) {
  Sampler* s = static_cast<Sampler*>(refcon);
  PF_SamplingFloatSuite1& suite = s->host->SamplingFloatSuite();
  // Three samples per pixel into the same output, so the count differs from the number of pixels.
  // Coordinates are 16.16 fixed point, and x << 16 lies exactly on pixel x.
  for (int i = 0; i < 3; ++i)
    suite.subpixel_sample_float(s->host->InData()->effect_ref, x << 16, y << 16, &s->block, out);
  return PF_Err_NONE;
}

// Samples are counted on every thread and summed; per-pixel calls stay out of the log.
TEST(Iterate, CountsSamplesAndLogsOnlyTheIteration) {
  Host host(NoEffect);
  host.SetThreads(4);
  World src(20, 30, Depth::kFloat), dst(20, 30, Depth::kFloat);
  Sampler sampler{&host, {}};
  sampler.block.src = src.get();
  ASSERT_EQ(host.IterateFloatSuite().iterate(host.InData(), 0, 30, nullptr, nullptr, &sampler, SampleThree,
                                             dst.get()),
            PF_Err_NONE);
  EXPECT_EQ(host.SampleCount(), 3u * 20 * 30);
  // The 1800 samples leave no entry of their own; the one iteration is the whole log.
  EXPECT_EQ(host.LogKinds(), std::vector<CallKind>{CallKind::kIterateFloat});
}

// Samples half a pixel to the right and a quarter down, so the result has to be blended from
// neighbours: x = 2 becomes 0x28000, which is 2.5. The suite is fetched anew at each pixel and so
// follows the host's current counting setting.
PF_Err SampleBetween(void* refcon, A_long x, A_long y, PF_PixelFloat*, PF_PixelFloat* out) {
  Sampler* s = static_cast<Sampler*>(refcon);
  PF_SamplingFloatSuite1& suite = s->host->SamplingFloatSuite();
  return suite.subpixel_sample_float(s->host->InData()->effect_ref, (x << 16) + 0x8000, (y << 16) + 0x4000,
                                     &s->block, out);
}

// With counting off the host hands out sampling functions that count nothing and give
// the same bits; turned back on, it counts again.
TEST(Iterate, SampleCountingOffCountsNothingAndSamplesAlike) {
  Host host(NoEffect);
  host.SetThreads(3);
  World src(20, 30, Depth::kFloat);
  for (A_long y = 0; y < src.height(); ++y) {
    auto* row = reinterpret_cast<PF_PixelFloat*>(src.Row(y));
    // Channels are alpha, red, green, blue. The factors are powers of two, so the values are exact
    // in float: pixel (3, 5) gets 1, 0.75, 2.5 and 0.125 * 6 = 0.75.
    for (A_long x = 0; x < src.width(); ++x) row[x] = {1.0f, 0.25f * x, 0.5f * y, 0.125f * (x ^ y)};
  }
  Sampler sampler{&host, {}};
  sampler.block.src = src.get();
  auto render = [&](World* dst) {
    return host.IterateFloatSuite().iterate(host.InData(), 0, 30, nullptr, nullptr, &sampler, SampleBetween,
                                            dst->get());
  };
  World counted(20, 30, Depth::kFloat), uncounted(20, 30, Depth::kFloat), again(20, 30, Depth::kFloat);
  ASSERT_EQ(render(&counted), PF_Err_NONE);
  EXPECT_EQ(host.SampleCount(), 20u * 30);
  // Clears the 600 samples of the first pass; without this neither the 0 nor the second 600 below
  // would hold.
  host.ResetSampleCount();
  host.SetSampleCounting(false);
  ASSERT_EQ(render(&uncounted), PF_Err_NONE);
  EXPECT_EQ(host.SampleCount(), 0u);
  host.SetSampleCounting(true);
  ASSERT_EQ(render(&again), PF_Err_NONE);
  EXPECT_EQ(host.SampleCount(), 20u * 30);
  for (A_long y = 0; y < 30; ++y) {
    EXPECT_EQ(std::memcmp(counted.Row(y), uncounted.Row(y), 20 * sizeof(PF_PixelFloat)), 0) << "row " << y;
    EXPECT_EQ(std::memcmp(counted.Row(y), again.Row(y), 20 * sizeof(PF_PixelFloat)), 0) << "row " << y;
  }
}

TEST(Iterate, RefusesWorldsOfAnotherDepth) {
  Host host(NoEffect);
  World dst8(4, 4, Depth::k8), src16(4, 4, Depth::k16);
  Stopper none{&host, -1, -1, 0};
  // First both worlds have the wrong depth for the 8-bit callback, then only the source has.
  // Either must be refused before any pixel is called.
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 4, src16.get(), nullptr, &none, StopAt, src16.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host.Utils().iterate(host.InData(), 0, 4, src16.get(), nullptr, &none, StopAt, dst8.get()),
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(none.calls.load(), 0);
}

// Rows told finished: how often each row was told, and whether any was told before every
// one of its pixels had been walked, or for another world.
struct RowsTold {
  explicit RowsTold(Seen* seen, A_long height) : seen(seen), told(static_cast<std::size_t>(height)) {}
  Seen* seen;
  std::vector<std::atomic<int>> told;
  std::atomic<int> early{0};
  std::atomic<int> wrong_world{0};
  // The handler keeps a pointer to this object, so it must be taken off the host before the object
  // goes away.
  RowsHandler Handler() {
    return [this](const PF_EffectWorld* world, A_long first, A_long last) {
      if (world != seen->dst) wrong_world++;
      for (A_long y = first; y < last; ++y) {
        told[static_cast<std::size_t>(y)]++;
        // Looks at the full width of the row, so a row walked only in part counts as early too,
        // once for each pixel not yet called.
        for (A_long x = 0; x < seen->width; ++x)
          if (seen->calls[static_cast<std::size_t>(y * seen->width + x)].load() == 0) early++;
      }
    };
  }
};

TEST(Iterate, TellsEachWholeRowOnceAfterItsPixelsAndNothingWithoutAHandler) {
  // Heights that are no multiple of the chunks; wide enough for several runs of columns.
  constexpr A_long kWidth = 601, kHeight = 77;
  for (int threads : {1, 4, 15}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Host host(NoEffect);
    host.SetThreads(threads);
    World src(kWidth, kHeight, Depth::k16), dst(kWidth, kHeight, Depth::k16);
    struct Case {
      PF_Rect area;
      // Whether the area, once cut to the world, spans every column. Only then are its rows
      // expected to be told; the last case starts at column 3 and so completes none.
      bool whole_width;
    };
    const Case cases[] = {{{0, 0, kWidth, kHeight}, true},
                          {{0, 5, kWidth, 9}, true},
                          {{-2, 70, kWidth + 4, kHeight + 30}, true},  // cut to the world: whole rows
                          {{3, 5, kWidth, 9}, false}};
    for (const Case& c : cases) {
      Seen seen(src.get(), dst.get());
      RowsTold rows(&seen, kHeight);
      host.SetRowsHandler(rows.Handler());
      // Twice: each iteration tells its rows again.
      for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_EQ(host.Utils().iterate16(host.InData(), 0, kHeight, src.get(), &c.area, &seen,
                                         Record<PF_Pixel16>, dst.get()),
                  PF_Err_NONE);
        // The area's rows cut to the world by the test itself: for the third case max(0, 70) = 70
        // and min(77, 107) = 77, so rows 70 to 76. The told counts add up over both passes, which
        // is why the expected value is the pass number.
        const A_long top = std::max<A_long>(0, c.area.top), bottom = std::min(kHeight, c.area.bottom);
        for (A_long y = 0; y < kHeight; ++y)
          ASSERT_EQ(rows.told[static_cast<std::size_t>(y)].load(),
                    c.whole_width && y >= top && y < bottom ? pass : 0)
              << "row " << y << ", area from row " << c.area.top << ", pass " << pass;
      }
      EXPECT_EQ(rows.early.load(), 0);
      EXPECT_EQ(rows.wrong_world.load(), 0);
      // Must come before rows and seen go out of scope at the end of this round, as the handler
      // refers to both.
      host.SetRowsHandler({});
    }
    // Unset again: nothing is told.
    std::atomic<int> calls{0};
    // Installs a handler and removes it at once, so that a call count of 0 shows that the removal
    // took effect.
    host.SetRowsHandler([&](const PF_EffectWorld*, A_long, A_long) { calls++; });
    host.SetRowsHandler({});
    Seen seen(src.get(), dst.get());
    ASSERT_EQ(host.Utils().iterate16(host.InData(), 0, kHeight, src.get(), nullptr, &seen, Record<PF_Pixel16>,
                                     dst.get()),
              PF_Err_NONE);
    EXPECT_EQ(calls.load(), 0);
  }
}

}  // namespace
}  // namespace minihost
