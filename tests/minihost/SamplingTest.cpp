#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "minihost/Sampling.h"
#include "minihost/World.h"

namespace minihost {
namespace {

constexpr PF_Fixed Fx(double v) { return static_cast<PF_Fixed>(v * 65536.0); }

template <typename Pixel>
Pixel Sample(const World& world, PF_Fixed x, PF_Fixed y) {
  Pixel out{};
  std::memset(&out, 0x77, sizeof out);
  SampleBilinear(*world.get(), x, y, &out);
  return out;
}

// 2 x 2, red 10, 20 / 30, 40, alpha 255, green and blue distinct per pixel.
World Fixture8() {
  World w(2, 2, Depth::k8);
  w.At<PF_Pixel8>(0, 0) = {255, 10, 1, 2};
  w.At<PF_Pixel8>(1, 0) = {255, 20, 3, 4};
  w.At<PF_Pixel8>(0, 1) = {255, 30, 5, 6};
  w.At<PF_Pixel8>(1, 1) = {255, 40, 7, 8};
  return w;
}

TEST(Sampling, IntegerPointsGiveThePixelExactly) {
  World w8 = Fixture8();
  World w16(2, 2, Depth::k16);
  World wf(2, 2, Depth::kFloat);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  wf.At<PF_PixelFloat>(1, 1) = {-0.0f, nan, 1e30f, -2.5f};
  w16.At<PF_Pixel16>(1, 1) = {32768, 1, 32767, 12345};
  for (A_long y = 0; y < 2; ++y)
    for (A_long x = 0; x < 2; ++x) {
      PF_Pixel8 p = Sample<PF_Pixel8>(w8, x << 16, y << 16);
      EXPECT_EQ(std::memcmp(&p, &w8.At<PF_Pixel8>(x, y), sizeof p), 0) << x << "," << y;
    }
  PF_Pixel16 p16 = Sample<PF_Pixel16>(w16, 1 << 16, 1 << 16);
  EXPECT_EQ(std::memcmp(&p16, &w16.At<PF_Pixel16>(1, 1), sizeof p16), 0);
  // Bit for bit, the sign of zero and the NaN included.
  PF_PixelFloat pf = Sample<PF_PixelFloat>(wf, 1 << 16, 1 << 16);
  EXPECT_EQ(std::memcmp(&pf, &wf.At<PF_PixelFloat>(1, 1), sizeof pf), 0);
}

TEST(Sampling, ExactValuesAtEveryDepth) {
  // (0.25, 0.5): rows 12.5 and 32.5, then 22.5, which rounds up to 23.
  PF_Pixel8 p8 = Sample<PF_Pixel8>(Fixture8(), Fx(0.25), Fx(0.5));
  EXPECT_EQ(p8.alpha, 255);
  EXPECT_EQ(p8.red, 23);
  EXPECT_EQ(p8.green, 4);  // 3.5 up to 4
  EXPECT_EQ(p8.blue, 5);   // 4.5 up to 5

  World w16(2, 2, Depth::k16);
  w16.At<PF_Pixel16>(0, 0) = {32768, 0, 100, 32768};
  w16.At<PF_Pixel16>(1, 0) = {32768, 1000, 200, 0};
  w16.At<PF_Pixel16>(0, 1) = {0, 2000, 300, 0};
  w16.At<PF_Pixel16>(1, 1) = {0, 3000, 400, 0};
  // (0.75, 0.25): weights 0.1875, 0.5625, 0.0625, 0.1875.
  PF_Pixel16 p16 = Sample<PF_Pixel16>(w16, Fx(0.75), Fx(0.25));
  EXPECT_EQ(p16.alpha, 24576);  // 0.75 x 32768
  EXPECT_EQ(p16.red, 1250);     // 562.5 + 125 + 562.5
  EXPECT_EQ(p16.green, 225);    // 18.75 + 112.5 + 18.75 + 75
  EXPECT_EQ(p16.blue, 6144);    // 0.1875 x 32768

  World wf(2, 2, Depth::kFloat);
  wf.At<PF_PixelFloat>(0, 0) = {1, 0, 0.5f, 1};
  wf.At<PF_PixelFloat>(1, 0) = {1, 1, 0.5f, 0};
  wf.At<PF_PixelFloat>(0, 1) = {0, 2, 0.5f, 0};
  wf.At<PF_PixelFloat>(1, 1) = {0, 4, 0.5f, 0};
  // (0.25, 0.75): red rows 0.25 and 2.5, then 0.0625 + 1.875.
  PF_PixelFloat pf = Sample<PF_PixelFloat>(wf, Fx(0.25), Fx(0.75));
  EXPECT_EQ(pf.alpha, 0.25f);
  EXPECT_EQ(pf.red, 1.9375f);
  EXPECT_EQ(pf.green, 0.5f);
  EXPECT_EQ(pf.blue, 0.1875f);
}

TEST(Sampling, RoundsByAddingHalfBeforeTheShift) {
  World w(2, 1, Depth::k8);
  w.At<PF_Pixel8>(0, 0) = {1, 3, 0, 0};
  // Weight exactly one half: 0.5 rounds up to 1, 1.5 to 2.
  PF_Pixel8 half = Sample<PF_Pixel8>(w, 0x8000, 0);
  EXPECT_EQ(half.alpha, 1);
  EXPECT_EQ(half.red, 2);
  // One 65536th less: 0.49998... rounds down to 0, 1.49995... to 1.
  PF_Pixel8 below = Sample<PF_Pixel8>(w, 0x8001, 0);
  EXPECT_EQ(below.alpha, 0);
  EXPECT_EQ(below.red, 1);
  World w16(2, 1, Depth::k16);
  w16.At<PF_Pixel16>(0, 0) = {32768, 1, 0, 0};
  // 32768 x 65535 / 65536 = 32767.5, up to 32768.
  EXPECT_EQ(Sample<PF_Pixel16>(w16, 1, 0).alpha, 32768);
  EXPECT_EQ(Sample<PF_Pixel16>(w16, 0x8000, 0).red, 1);
}

TEST(Sampling, NeighboursOutsideTheWorldReadAsZero) {
  // A 1 x 1 world cut out of a wider image: the pixel right of it is memory that holds
  // 200, but lies outside, so it reads as 0.
  World backing(2, 2, Depth::k8);
  backing.At<PF_Pixel8>(0, 0) = {200, 100, 50, 20};
  backing.At<PF_Pixel8>(1, 0) = {200, 200, 200, 200};
  backing.At<PF_Pixel8>(0, 1) = {200, 200, 200, 200};
  PF_EffectWorld view = *backing.get();
  view.width = 1;
  view.height = 1;
  PF_Pixel8 out{};
  SampleBilinear(view, 0x8000, 0, &out);
  EXPECT_EQ(out.alpha, 100);
  EXPECT_EQ(out.red, 50);
  SampleBilinear(view, 0, 0x8000, &out);
  EXPECT_EQ(out.alpha, 100);
  // Left of and above the world, with an arithmetic shift: x = -0.5 is column -1 at 0.5.
  SampleBilinear(view, -0x8000, 0, &out);
  EXPECT_EQ(out.alpha, 100);
  SampleBilinear(view, -0x8000, -0x8000, &out);
  EXPECT_EQ(out.alpha, 50);
  SampleBilinear(view, -1, 0, &out);  // 1/65536 left: almost all of the pixel
  EXPECT_EQ(out.alpha, 200);
  // Far away, or in a world without pixels: all zero.
  SampleBilinear(view, Fx(-100), Fx(3), &out);
  EXPECT_EQ(out.alpha | out.red | out.green | out.blue, 0);
  PF_EffectWorld empty{};
  SampleBilinear(empty, 0, 0, &out);
  EXPECT_EQ(out.alpha | out.red | out.green | out.blue, 0);
}

TEST(Sampling, NeighboursOfWeightZeroAreNotRead) {
  // NaN and infinity beside the point: reading them with weight 0 would give NaN.
  World w(2, 2, Depth::kFloat);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  w.At<PF_PixelFloat>(0, 0) = {1, 2, 3, 4};
  w.At<PF_PixelFloat>(1, 0) = {nan, inf, nan, -inf};
  w.At<PF_PixelFloat>(0, 1) = {3, 4, 5, 6};
  w.At<PF_PixelFloat>(1, 1) = {inf, nan, nan, nan};
  PF_PixelFloat down = Sample<PF_PixelFloat>(w, 0, Fx(0.5));  // fx = 0: column 1 unread
  EXPECT_EQ(down.alpha, 2.0f);
  EXPECT_EQ(down.blue, 5.0f);
  World row(2, 2, Depth::kFloat);
  row.At<PF_PixelFloat>(0, 0) = {1, 1, 1, 1};
  row.At<PF_PixelFloat>(1, 0) = {3, 3, 3, 3};
  row.At<PF_PixelFloat>(0, 1) = {nan, nan, nan, nan};
  row.At<PF_PixelFloat>(1, 1) = {inf, inf, inf, inf};
  PF_PixelFloat across = Sample<PF_PixelFloat>(row, Fx(0.5), 0);  // fy = 0: row 1 unread
  EXPECT_EQ(across.alpha, 2.0f);

  // At the last pixel of a world whose rows end exactly at its pixels, the neighbours
  // right of and below it are not memory of the world at all (AddressSanitizer shows a
  // read); the result is that pixel.
  std::vector<PF_Pixel16> pixels(6, PF_Pixel16{32768, 7, 8, 9});
  PF_EffectWorld tight{};
  tight.data = pixels.data();
  tight.width = 3;
  tight.height = 2;
  tight.rowbytes = 3 * sizeof(PF_Pixel16);
  PF_Pixel16 last{};
  SampleBilinear(tight, 2 << 16, 1 << 16, &last);
  EXPECT_EQ(last.alpha, 32768);
  EXPECT_EQ(last.blue, 9);
}

TEST(Sampling, HostFunctionsSampleTheBlocksSource) {
  World w = Fixture8();
  PF_SampPB block{};
  block.src = w.get();
  PF_Pixel8 out{};
  EXPECT_EQ(SubpixelSample8(nullptr, Fx(0.25), Fx(0.5), &block, &out), PF_Err_NONE);
  EXPECT_EQ(out.red, 23);
  block.src = nullptr;
  EXPECT_EQ(SubpixelSample8(nullptr, 0, 0, &block, &out), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(SubpixelSample8(nullptr, 0, 0, nullptr, &out), PF_Err_BAD_CALLBACK_PARAM);
}

}  // namespace
}  // namespace minihost
