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

}  // namespace
}  // namespace minihost
