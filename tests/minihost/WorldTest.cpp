#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <new>

#include "minihost/Host.h"
#include "minihost/World.h"

namespace minihost {
namespace {

PF_Err NoEffect(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) { return PF_Err_NONE; }

TEST(World, RecordDescribesPaddedRowsFlagsAndFormat) {
  struct Case {
    Depth depth;
    PF_PixelFormat format;
    PF_WorldFlags flags;
  };
  const Case cases[] = {{Depth::k8, PF_PixelFormat_ARGB32, PF_WorldFlag_WRITEABLE},
                        {Depth::k16, PF_PixelFormat_ARGB64, PF_WorldFlag_WRITEABLE | PF_WorldFlag_DEEP},
                        {Depth::kFloat, PF_PixelFormat_ARGB128, PF_WorldFlag_WRITEABLE}};
  for (const Case& c : cases) {
    for (A_long width : {1, 4, 5}) {
      World world(width, 3, c.depth);
      const PF_EffectWorld& w = *world.get();
      EXPECT_EQ(w.width, width);
      EXPECT_EQ(w.height, 3);
      EXPECT_EQ(w.world_flags, c.flags);
      // Always wider than the pixels, so that a pitch of width x size reads the wrong row.
      EXPECT_GE(static_cast<std::size_t>(w.rowbytes),
                (static_cast<std::size_t>(width) + 1) * PixelSize(c.depth));
      EXPECT_EQ(w.rowbytes % 16, 0);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data) % 16, 0u);
      PF_PixelFormat format = 0;
      PF_EffectWorld copy = w;  // a copy of the record keeps the format
      ASSERT_TRUE(FormatOfWorld(copy, &format));
      EXPECT_EQ(format, c.format);
    }
  }
  PF_EffectWorld foreign{};
  PF_PixelFormat format = 0;
  EXPECT_FALSE(FormatOfWorld(foreign, &format));
}

TEST(World, FillsPixelAccessAndPadding) {
  World garbage(3, 2, Depth::kFloat, Fill::kGarbage);
  std::uint32_t word;
  std::memcpy(&word, &garbage.At<PF_PixelFloat>(2, 1).blue, 4);
  EXPECT_EQ(word, kGarbageWord);
  EXPECT_TRUE(std::isnan(garbage.At<PF_PixelFloat>(0, 0).alpha));
  World w(3, 2, Depth::k16);
  EXPECT_EQ(w.At<PF_Pixel16>(2, 1).red, 0);
  w.At<PF_Pixel16>(2, 1) = {1, 2, 3, 4};
  const auto* raw =
      reinterpret_cast<const PF_Pixel16*>(static_cast<const char*>(w.get()->data) + w.rowbytes()) + 2;
  EXPECT_EQ(raw->blue, 4);
  EXPECT_TRUE(w.PaddingIntact());
  // Writing one pixel beyond the row's end is caught.
  reinterpret_cast<PF_Pixel16*>(w.Row(0))[3].alpha = 9;
  EXPECT_FALSE(w.PaddingIntact());
  EXPECT_THROW(w.At<PF_Pixel8>(0, 0), std::logic_error);
  EXPECT_THROW(w.At<PF_Pixel16>(3, 0), std::out_of_range);
  EXPECT_THROW(w.At<PF_Pixel16>(0, -1), std::out_of_range);
}

// A production host's zero padding still shows a write past a row that is not a zero.
TEST(World, ZeroPaddingCatchesWritesPastARow) {
  World w(3, 2, Depth::k8, Fill::kZero, Padding::kZero);
  EXPECT_EQ(w.Row(1)[3 * sizeof(PF_Pixel8)], 0);
  EXPECT_TRUE(w.PaddingIntact());
  w.Row(1)[3 * sizeof(PF_Pixel8)] = 1;
  EXPECT_FALSE(w.PaddingIntact());
}

TEST(World, EmptyAndMoved) {
  World empty(0, 5, Depth::k8);
  EXPECT_EQ(empty.get()->data, nullptr);
  World a(2, 2, Depth::k8);
  a.At<PF_Pixel8>(1, 1).red = 77;
  void* data = a.get()->data;
  World b(std::move(a));
  EXPECT_EQ(b.get()->data, data);
  EXPECT_EQ(b.At<PF_Pixel8>(1, 1).red, 77);
  EXPECT_EQ(a.get()->data, nullptr);
}

// A frame-sized world's memory given back in shares reads as zero in every share; a
// small world, whose memory the allocator owns, is left as it is.
TEST(World, DiscardedPagesReadAsZeroAndSmallWorldsKeepTheirs) {
#if !defined(__linux__)
  GTEST_SKIP() << "memory is given back early on Linux alone: untested here";
#endif
  World large(1000, 1100, Depth::kFloat, Fill::kGarbage, Padding::kZero);  // 17.6 MB, a mapping
  World small(10, 10, Depth::kFloat, Fill::kGarbage, Padding::kZero);
  for (int k = 0; k < 3; ++k) large.DiscardPages(k, 3);
  large.DiscardPages(3, 3);  // not a share: nothing
  small.DiscardPages(0, 1);
  for (int y : {0, 1, 549, 550, 1099}) {
    for (int x : {0, 999}) EXPECT_EQ(large.At<PF_PixelFloat>(x, y).red, 0.0f) << x << "," << y;
  }
  EXPECT_TRUE(std::isnan(small.At<PF_PixelFloat>(9, 9).red));
  World kept(1000, 1100, Depth::kFloat, Fill::kGarbage, Padding::kZero);
  kept.DiscardPages(0, 2);
  EXPECT_EQ(kept.At<PF_PixelFloat>(0, 0).red, 0.0f);
  EXPECT_TRUE(std::isnan(kept.At<PF_PixelFloat>(999, 1099).red));  // the other share's
}

// Every row's offset must fit rowbytes' 32 bits: a float world 32766 wide has rows of
// 2^19 bytes, so 4095 rows fit and 4096 (2^31 bytes) do not, and are refused before
// any memory is taken.
TEST(World, FitsOnlyWhileEveryRowOffsetFitsThirtyOneBits) {
  EXPECT_TRUE(World::Fits(32766, 4095, Depth::kFloat));
  EXPECT_FALSE(World::Fits(32766, 4096, Depth::kFloat));
  EXPECT_TRUE(World::Fits(32766, 4096, Depth::k8));
  EXPECT_TRUE(World::Fits(0, 1 << 30, Depth::kFloat));
  EXPECT_FALSE(World::Fits(-1, 1, Depth::k8));
  EXPECT_THROW(World(32766, 4096, Depth::kFloat), std::bad_alloc);
}

// A production host hands a disposed world's memory to the next world of its size and
// format: as it was when uncleared, cleared when asked, its padding zeroed afresh. The
// test host never does, so a pixel left from before cannot pass for a written one, and
// it marks the padding.
TEST(WorldSuite, ProductionWorldsReuseDisposedMemory) {
  Host host(NoEffect);
  PF_WorldSuite2& suite = host.WorldSuite();
  PF_ProgPtr ref = host.InData()->effect_ref;
  auto make = [&](A_long width, PF_Boolean clear, PF_PixelFormat format) {
    PF_EffectWorld w{};
    EXPECT_EQ(suite.PF_NewWorld(ref, width, 3, clear, format, &w), PF_Err_NONE);
    return w;
  };
  auto first_word = [](const PF_EffectWorld& w) {
    std::uint32_t word;
    std::memcpy(&word, w.data, 4);
    return word;
  };
  for (bool production : {false, true}) {
    SCOPED_TRACE(production);
    host.SetProductionWorlds(production);
    PF_EffectWorld a = make(5, 0, PF_PixelFormat_ARGB32);
    const std::uint32_t written = 0x01020304u;
    std::memcpy(a.data, &written, 4);
    static_cast<char*>(a.data)[5 * 4] = 0;  // into the padding
    void* memory = a.data;
    ASSERT_EQ(suite.PF_DisposeWorld(ref, &a), PF_Err_NONE);

    PF_EffectWorld again = make(5, 0, PF_PixelFormat_ARGB32);
    EXPECT_EQ(first_word(again), production ? written : kGarbageWord);
    if (production) {
      EXPECT_EQ(again.data, memory);
    }
    EXPECT_EQ(static_cast<unsigned char>(static_cast<char*>(again.data)[5 * 4]), production ? 0u : 0x5Au);
    ASSERT_EQ(suite.PF_DisposeWorld(ref, &again), PF_Err_NONE);

    PF_EffectWorld cleared = make(5, 1, PF_PixelFormat_ARGB32);
    EXPECT_EQ(first_word(cleared), 0u);
    ASSERT_EQ(suite.PF_DisposeWorld(ref, &cleared), PF_Err_NONE);
    // Another size or format is new memory: a new uncleared one is zero, or marked.
    for (auto [width, format] : {std::pair{6, PF_PixelFormat_ARGB32}, std::pair{5, PF_PixelFormat_ARGB64}}) {
      PF_EffectWorld other = make(width, 0, format);
      EXPECT_EQ(first_word(other), production ? 0u : kGarbageWord);
      ASSERT_EQ(suite.PF_DisposeWorld(ref, &other), PF_Err_NONE);
    }
  }
  EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
}

TEST(WorldSuite, NewWorldOfEachFormatHonoursClearAndIsGivenBack) {
  Host host(NoEffect);
  PF_WorldSuite2& suite = host.WorldSuite();
  PF_ProgPtr ref = host.InData()->effect_ref;
  for (bool production : {false, true}) {
    host.SetProductionWorlds(production);
    for (PF_PixelFormat format : {PF_PixelFormat_ARGB32, PF_PixelFormat_ARGB64, PF_PixelFormat_ARGB128}) {
      for (PF_Boolean clear : {PF_Boolean{1}, PF_Boolean{0}}) {
        SCOPED_TRACE(testing::Message()
                     << "production " << production << " format " << format << " clear " << int{clear});
        PF_EffectWorld w{};
        ASSERT_EQ(suite.PF_NewWorld(ref, 5, 3, clear, format, &w), PF_Err_NONE);
        EXPECT_EQ(w.width, 5);
        EXPECT_EQ(w.height, 3);
        Depth depth;
        ASSERT_TRUE(DepthOf(format, &depth));
        EXPECT_GT(static_cast<std::size_t>(w.rowbytes), 5 * PixelSize(depth));
        EXPECT_EQ(w.world_flags & PF_WorldFlag_DEEP, format == PF_PixelFormat_ARGB64 ? PF_WorldFlag_DEEP : 0);
        std::uint32_t last;
        std::memcpy(&last, static_cast<char*>(w.data) + 2 * w.rowbytes + 5 * PixelSize(depth) - 4, 4);
        // A production host's uncleared world holds what its memory held: here zero pages,
        // or the cleared world of the same format just disposed.
        EXPECT_EQ(last, clear || production ? 0u : kGarbageWord);
        PF_PixelFormat answered = 0;
        EXPECT_EQ(suite.PF_GetPixelFormat(&w, &answered), PF_Err_NONE);
        EXPECT_EQ(answered, format);
        EXPECT_FALSE(host.Ledger().Balanced());
        EXPECT_EQ(suite.PF_DisposeWorld(ref, &w), PF_Err_NONE);
        EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
      }
    }
  }
  PF_EffectWorld w{};
  EXPECT_EQ(suite.PF_NewWorld(ref, 5, 3, 1, PF_PixelFormat_INVALID, &w), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(suite.PF_NewWorld(ref, -1, 3, 1, PF_PixelFormat_ARGB32, &w), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(suite.PF_NewWorld(nullptr, 5, 3, 1, PF_PixelFormat_ARGB32, &w), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_TRUE(host.Ledger().Balanced());
}

TEST(WorldSuite, DisposingAWorldTwiceOrOneNotMadeByTheSuiteIsAProblem) {
  Host host(NoEffect);
  PF_WorldSuite2& suite = host.WorldSuite();
  PF_ProgPtr ref = host.InData()->effect_ref;
  PF_EffectWorld w{};
  ASSERT_EQ(suite.PF_NewWorld(ref, 2, 2, 1, PF_PixelFormat_ARGB32, &w), PF_Err_NONE);
  EXPECT_EQ(host.Ledger().Report(), "world 2x2 argb not disposed\n");
  PF_EffectWorld copy = w;
  EXPECT_EQ(suite.PF_DisposeWorld(ref, &w), PF_Err_NONE);
  EXPECT_EQ(suite.PF_DisposeWorld(ref, &copy), PF_Err_BAD_CALLBACK_PARAM);
  World mine(2, 2, Depth::k8);
  EXPECT_EQ(suite.PF_DisposeWorld(ref, mine.get()), PF_Err_BAD_CALLBACK_PARAM);
  LedgerState ledger = host.Ledger();
  EXPECT_TRUE(ledger.worlds.empty());
  EXPECT_EQ(ledger.problems.size(), 2u);
  EXPECT_FALSE(ledger.Balanced());
}

}  // namespace
}  // namespace minihost
