#include <gtest/gtest.h>

#include <cstring>

#include "minihost/Host.h"

namespace minihost {
namespace {

PF_Err NoEffect(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) { return PF_Err_NONE; }

PF_Err Copy(Host& host, World& src, World& dst) {
  return host.Utils().copy(host.InData()->effect_ref, src.get(), dst.get(), nullptr, nullptr);
}

TEST(Copy, SameSizeIsExactWhateverThePitch) {
  Host host(NoEffect);
  // The source is a 5 x 3 part of a 7 pixel wide image, so its rows are further apart
  // than the destination's: rows must be copied one by one at each world's own pitch.
  World backing(7, 3, Depth::kFloat);
  for (A_long y = 0; y < 3; ++y)
    for (A_long x = 0; x < 7; ++x)
      backing.At<PF_PixelFloat>(x, y) = {1.0f / (x + 1), float(y), -0.0f, 1e-40f};
  PF_EffectWorld src = *backing.get();
  src.width = 5;
  World dst(5, 3, Depth::kFloat, Fill::kGarbage);
  ASSERT_NE(src.rowbytes, dst.rowbytes());
  ASSERT_EQ(host.Utils().copy(host.InData()->effect_ref, &src, dst.get(), nullptr, nullptr), PF_Err_NONE);
  for (A_long y = 0; y < 3; ++y)
    EXPECT_EQ(std::memcmp(backing.Row(y), dst.Row(y), 5 * sizeof(PF_PixelFloat)), 0) << "row " << y;
  EXPECT_TRUE(dst.PaddingIntact());
}

TEST(Copy, OtherSizesAreResampledBilinearlyOverTheWholeWorlds) {
  Host host(NoEffect);
  World src(2, 1, Depth::k8);
  src.At<PF_Pixel8>(0, 0) = {255, 0, 0, 0};
  src.At<PF_Pixel8>(1, 0) = {255, 100, 200, 40};
  World up(4, 1, Depth::k8, Fill::kGarbage);
  ASSERT_EQ(Copy(host, src, up), PF_Err_NONE);
  // Pixel centres aligned: source positions -0.25 (clamped to 0), 0.25, 0.75, 1.25 (to 1).
  const A_u_char want_red[] = {0, 25, 75, 100};
  for (A_long x = 0; x < 4; ++x) {
    EXPECT_EQ(up.At<PF_Pixel8>(x, 0).alpha, 255);
    EXPECT_EQ(up.At<PF_Pixel8>(x, 0).red, want_red[x]) << x;
  }
  EXPECT_EQ(up.At<PF_Pixel8>(2, 0).green, 150);
  World down(1, 1, Depth::k8, Fill::kGarbage);
  ASSERT_EQ(Copy(host, src, down), PF_Err_NONE);
  EXPECT_EQ(down.At<PF_Pixel8>(0, 0).red, 50);  // position 0.5
  EXPECT_EQ(down.At<PF_Pixel8>(0, 0).blue, 20);
  EXPECT_TRUE(up.PaddingIntact() && down.PaddingIntact());

  World src16(1, 2, Depth::k16);
  src16.At<PF_Pixel16>(0, 0) = {32768, 0, 0, 0};
  src16.At<PF_Pixel16>(0, 1) = {32768, 32768, 0, 0};
  World tall(3, 4, Depth::k16, Fill::kGarbage);
  ASSERT_EQ(Copy(host, src16, tall), PF_Err_NONE);
  const A_u_short want16[] = {0, 8192, 24576, 32768};
  for (A_long y = 0; y < 4; ++y)
    for (A_long x = 0; x < 3; ++x) EXPECT_EQ(tall.At<PF_Pixel16>(x, y).red, want16[y]) << x << "," << y;
}

TEST(Copy, RefusesWorldsOfDifferentDepthsOrWithoutPixels) {
  Host host(NoEffect);
  World a(2, 2, Depth::k8), b(2, 2, Depth::k16), none(0, 0, Depth::k8);
  EXPECT_EQ(Copy(host, a, b), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(Copy(host, none, a), PF_Err_BAD_CALLBACK_PARAM);
  host.Faults().FailCopy(PF_Err_INTERNAL_STRUCT_DAMAGED, 2);
  World c(2, 2, Depth::k8);
  c.At<PF_Pixel8>(0, 0).red = 9;
  EXPECT_EQ(Copy(host, c, a), PF_Err_NONE);
  a.At<PF_Pixel8>(0, 0).red = 1;
  EXPECT_EQ(Copy(host, c, a), PF_Err_INTERNAL_STRUCT_DAMAGED);
  EXPECT_EQ(a.At<PF_Pixel8>(0, 0).red, 1);  // a failed copy writes nothing
  EXPECT_EQ(Copy(host, c, a), PF_Err_NONE);
}

// Large copies go in bands on the host's threads; the bytes must be those of one pass on
// one thread, for any band split, also where a source rectangle overlaps its destination
// in the same world (each row then reads what earlier rows wrote).
TEST(Copy, LargeCopiesOnSeveralThreadsMatchOneThread) {
  const A_long width = 701, height = 523;  // 5.9 MB in float: several bands
  World backing(width + 3, height, Depth::kFloat);
  for (A_long y = 0; y < height; ++y)
    for (A_long x = 0; x < width + 3; ++x)
      backing.At<PF_PixelFloat>(x, y) = {float(x), float(y), float(x ^ y), 0.5f};
  PF_EffectWorld view = *backing.get();
  view.width = width;

  auto run = [&](int threads, World* dst, World* same) {
    Host host(NoEffect);
    host.SetThreads(threads);
    PF_EffectWorld src = view;
    EXPECT_EQ(host.Utils().copy(host.InData()->effect_ref, &src, dst->get(), nullptr, nullptr), PF_Err_NONE);
    const PF_Rect from{0, 0, width, height - 7}, to{2, 7, width + 2, height};
    EXPECT_EQ(host.Utils().copy(host.InData()->effect_ref, same->get(), same->get(), &from, &to),
              PF_Err_NONE);
  };
  World one(width, height, Depth::kFloat, Fill::kGarbage);
  World one_same(width + 3, height, Depth::kFloat);
  std::memcpy(one_same.Row(0), backing.Row(0), static_cast<size_t>(backing.rowbytes()) * height);
  run(1, &one, &one_same);
  for (int threads : {2, 3, 8, 15}) {
    World many(width, height, Depth::kFloat, Fill::kGarbage);
    World many_same(width + 3, height, Depth::kFloat);
    std::memcpy(many_same.Row(0), backing.Row(0), static_cast<size_t>(backing.rowbytes()) * height);
    run(threads, &many, &many_same);
    for (A_long y = 0; y < height; ++y) {
      ASSERT_EQ(std::memcmp(backing.Row(y), many.Row(y), width * sizeof(PF_PixelFloat)), 0)
          << threads << " threads, row " << y;
      ASSERT_EQ(std::memcmp(one_same.Row(y), many_same.Row(y), (width + 3) * sizeof(PF_PixelFloat)), 0)
          << threads << " threads, overlapping rows, row " << y;
    }
    EXPECT_TRUE(many.PaddingIntact());
  }
  // A pass top to bottom carried pixel (2, 0) 70 steps of (2, 7) down and across; one
  // that read the rows before they were written would have left pixel (140, 483) there.
  // (Alpha holds the column the pixel came from, red its row.)
  EXPECT_EQ(one_same.At<PF_PixelFloat>(2 * 71, 7 * 70).alpha, 2.0f);
  EXPECT_EQ(one_same.At<PF_PixelFloat>(2 * 71, 7 * 70).red, 0.0f);
}

}  // namespace
}  // namespace minihost
