// The map softening: kernel tables, the clamped-edge sample, and both passes over a
// map with padded rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "render/MapSoftener.h"

namespace wispfield {
namespace {

uint32_t Bits(float v) { return std::bit_cast<uint32_t>(v); }

constexpr float kSentinel = -12345.0f;

// A width x height float map whose rows carry `pad` spare floats holding a sentinel
// that no pass may touch.
class TestMap {
 public:
  TestMap(A_long width, A_long height, A_long pad = 3)
      : pitch_(width + pad), storage_(static_cast<size_t>(pitch_) * height, kSentinel) {
    world_.width = width;
    world_.height = height;
    world_.rowbytes = pitch_ * 4;
    world_.data = storage_.data();
    for (A_long y = 0; y < height; ++y)
      for (A_long x = 0; x < width; ++x) at(x, y) = 0.0f;
  }

  float& at(A_long x, A_long y) { return storage_[static_cast<size_t>(y) * pitch_ + x]; }
  PF_EffectWorld& world() { return world_; }

  // Pseudo-random values in [-1, 1), the same for the same seed.
  void FillNoise(uint32_t seed) {
    for (A_long y = 0; y < world_.height; ++y)
      for (A_long x = 0; x < world_.width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        at(x, y) = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
      }
  }

  bool PaddingIntact() const {
    for (A_long y = 0; y < world_.height; ++y)
      for (A_long x = world_.width; x < pitch_; ++x)
        if (Bits(storage_[static_cast<size_t>(y) * pitch_ + x]) != Bits(kSentinel)) return false;
    return true;
  }

  std::vector<float> Values() {
    std::vector<float> v;
    for (A_long y = 0; y < world_.height; ++y)
      for (A_long x = 0; x < world_.width; ++x) v.push_back(at(x, y));
    return v;
  }

 private:
  A_long pitch_;
  std::vector<float> storage_;
  PF_EffectWorld world_{};
};

std::vector<uint32_t> BitsOf(const std::vector<float>& v) {
  std::vector<uint32_t> b;
  for (float f : v) b.push_back(Bits(f));
  return b;
}

struct Tables {
  explicit Tables(float radius)
      : last(SoftKernelLastIndex(radius)), weights(last + 1, kSentinel), tail_sums(last + 1, kSentinel) {
    BuildSoftKernel(weights.data(), tail_sums.data(), radius);
  }
  A_long last;
  std::vector<float> weights;
  std::vector<float> tail_sums;
};

// ---------------------------------------------------------------- kernel tables

TEST(Smoothstep, ClampsAndCurves) {
  EXPECT_EQ(Smoothstep(-1.0f), 0.0f);
  EXPECT_EQ(Smoothstep(0.0f), 0.0f);
  EXPECT_EQ(Smoothstep(0.5f), 0.5f);
  EXPECT_EQ(Smoothstep(0.25f), 0.15625f);
  EXPECT_EQ(Smoothstep(1.0f), 1.0f);
  EXPECT_EQ(Smoothstep(7.0f), 1.0f);
}

TEST(BuildSoftKernel, RadiusOneIsOneTwoOne) {
  const Tables t(1.0f);
  ASSERT_EQ(t.last, 3);
  EXPECT_EQ(t.weights, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f}));
  EXPECT_EQ(t.tail_sums, (std::vector<float>{kSentinel, 0.25f, 0.0f, 0.0f}));  // index 0 unused
}

TEST(BuildSoftKernel, RadiusTwoInSinglePrecision) {
  const Tables t(2.0f);
  ASSERT_EQ(t.last, 4);
  // 1/3, 20/81 and 7/81 as the single-precision steps give them (the side taps land one
  // unit in the last place above the nearest floats to 20/81 and 7/81).
  EXPECT_EQ(BitsOf(t.weights), (std::vector<uint32_t>{0x3eaaaaab, 0x3e7cd6eb, 0x3db0fcd8, 0, 0}));
  EXPECT_NEAR(t.weights[1], 20.0 / 81.0, 1e-7);
  EXPECT_NEAR(t.weights[2], 7.0 / 81.0, 1e-7);
  EXPECT_EQ(t.tail_sums[1], t.weights[2] + t.weights[1]);
  EXPECT_EQ(t.tail_sums[2], t.weights[2]);
}

TEST(BuildSoftKernel, QuarterRadiusStillBlurs) {
  const Tables t(0.25f);
  ASSERT_EQ(t.last, 2);
  const float s = Smoothstep(0.2f);  // (1.25 - 1) / 1.25
  const float f = 0.5f / (0.5f + s);
  EXPECT_EQ(Bits(t.weights[1]), Bits(s * f));
  EXPECT_EQ(Bits(t.weights[1]), 0x3db05161u);
  EXPECT_EQ(Bits(t.weights[0]), 0x3f53eba8u);
}

TEST(BuildSoftKernel, SoftnessFifteenAtFullResolution) {
  const Tables t(15.0f);
  EXPECT_EQ(t.last, 17);
  EXPECT_EQ(t.weights[16], 0.0f);  // the outermost tap read (m = 16) weighs nothing
  EXPECT_EQ(t.weights[17], 0.0f);
  EXPECT_EQ(t.weights[0], 0.0625f);
  EXPECT_EQ(t.tail_sums[1], 0.46875f);
}

TEST(BuildSoftKernel, RoundingTheRadiusCanAddAnEntry) {
  // Just below 3 in double, exactly 3 in single: r + 1 carries to 4, so the tables hold
  // trunc(r) + 3 + 1 = 6 entries, one more than trunc(r) suggests.
  const double r = 2.99999995;
  ASSERT_EQ(static_cast<float>(r), 3.0f);
  EXPECT_EQ(SoftKernelLastIndex(static_cast<float>(r)), static_cast<A_long>(r) + 3);
  EXPECT_EQ(SoftKernelLastIndex(2.5f), 4);
  EXPECT_EQ(SoftKernelLastIndex(15.0f), 17);
}

// ---------------------------------------------------------------- one sample

TEST(SoftenSample, RadiusOneOnThreeValues) {
  const Tables t(1.0f);
  const float line[] = {1.0f, 2.0f, 4.0f};
  const A_long m = 2;
  EXPECT_EQ(SoftenSample(0, 3, line, t.weights.data(), t.tail_sums.data(), m), 0.75f * 1 + 0.25f * 2);
  EXPECT_EQ(SoftenSample(1, 3, line, t.weights.data(), t.tail_sums.data(), m),
            0.25f * 1 + 0.5f * 2 + 0.25f * 4);
  EXPECT_EQ(SoftenSample(2, 3, line, t.weights.data(), t.tail_sums.data(), m), 0.25f * 2 + 0.75f * 4);
}

TEST(SoftenSample, TapsBeyondTheEndsFoldIntoTheTailSum) {
  const Tables t(2.0f);
  const float line[] = {8.0f, 16.0f, 32.0f, 64.0f, 128.0f};
  const float* w = t.weights.data();
  const float* tail = t.tail_sums.data();
  // Index 1, m = 3: left reads line[0] through tail_sums[1]; right reads 2 and 3 and
  // then line[4] through tail_sums[3].
  float expected = line[1] * w[0];
  expected = expected + tail[1] * line[0];
  expected = expected + w[1] * line[2];
  expected = expected + w[2] * line[3];
  expected = expected + tail[3] * line[4];
  EXPECT_EQ(Bits(SoftenSample(1, 5, line, w, tail, 3)), Bits(expected));
}

TEST(SoftenSample, SingleValueLine) {
  const Tables t(5.0f);
  const float line[] = {0.3f};
  const float v = SoftenSample(0, 1, line, t.weights.data(), t.tail_sums.data(), 6);
  EXPECT_EQ(Bits(v), Bits((0.3f * t.weights[0] + t.tail_sums[1] * 0.3f) + t.tail_sums[1] * 0.3f));
  EXPECT_FLOAT_EQ(v, 0.3f);
}

// ---------------------------------------------------------------- the passes

TEST(SoftenRows, RadiusOneOnARow) {
  TestMap map(3, 2);
  map.at(0, 0) = 1.0f, map.at(1, 0) = 2.0f, map.at(2, 0) = 4.0f;
  map.at(0, 1) = 4.0f, map.at(1, 1) = 0.0f, map.at(2, 1) = 8.0f;
  EXPECT_FALSE(SoftenRows(1.0, map.world()));
  EXPECT_EQ(map.Values(), (std::vector<float>{1.25f, 2.25f, 3.5f, 3.0f, 3.0f, 6.0f}));
  EXPECT_TRUE(map.PaddingIntact());
}

TEST(SoftenColumns, IsTheRowPassOfTheTransposedMap) {
  const A_long w = 13, h = 29;
  TestMap rows(h, w, 5);  // the transpose, read along its rows
  TestMap columns(w, h, 2);
  rows.FillNoise(7);
  for (A_long y = 0; y < h; ++y)
    for (A_long x = 0; x < w; ++x) columns.at(x, y) = rows.at(y, x);

  for (double r : {0.25, 1.0, 2.5, 6.0, 40.0}) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(SoftenRows(r, rows.world()));
    EXPECT_FALSE(SoftenColumns(r, columns.world()));
    for (A_long y = 0; y < h; ++y)
      for (A_long x = 0; x < w; ++x) ASSERT_EQ(Bits(columns.at(x, y)), Bits(rows.at(y, x))) << x << "," << y;
  }
  EXPECT_TRUE(rows.PaddingIntact());
  EXPECT_TRUE(columns.PaddingIntact());
}

// Both passes against the sample's definition, value by value: the passes run many
// neighbouring outputs, or neighbouring columns, at once, and the edges by their own
// rule. Sizes on either side of the block widths (4 and 32) and of 2m + 2, radii whose
// taps reach past both ends of short lines, and values of every magnitude, infinities
// and NaNs among them, must all give the definition's bits.
TEST(SoftenMap, EveryValueIsTheSampleOfItsLine) {
  struct Case {
    A_long width, height;
    double radius;
  };
  const Case cases[] = {{1, 1, 3.0},     {3, 2, 1.0},     {4, 4, 0.25},   {5, 37, 2.5}, {31, 9, 15.0},
                        {32, 33, 15.0},  {33, 34, 15.0},  {35, 70, 15.0}, {67, 3, 1.0}, {100, 41, 16.5},
                        {130, 66, 40.0}, {64, 200, 99.5}, {9, 300, 120.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " r=" << c.radius);
    TestMap map(c.width, c.height, 3);
    map.FillNoise(static_cast<uint32_t>(c.width * 7919 + c.height));
    // Magnitudes far apart, so that every rounding shows.
    for (A_long y = 0; y < c.height; ++y)
      for (A_long x = 0; x < c.width; ++x) map.at(x, y) *= std::ldexp(1.0f, (x * 5 + y * 3) % 41 - 20);
    if (c.width * c.height > 40) {
      map.at(c.width / 2, c.height / 3) = std::numeric_limits<float>::infinity();
      map.at(c.width - 1, c.height - 1) = std::numeric_limits<float>::quiet_NaN();
    }
    std::vector<float> expected = map.Values();

    const float r = static_cast<float>(c.radius);
    const Tables t(r);
    const A_long m = static_cast<A_long>(c.radius) + 1;
    std::vector<float> line;
    for (A_long y = 0; y < c.height; ++y) {
      line.assign(expected.begin() + y * c.width, expected.begin() + (y + 1) * c.width);
      for (A_long x = 0; x < c.width; ++x)
        expected[y * c.width + x] =
            SoftenSample(x, c.width, line.data(), t.weights.data(), t.tail_sums.data(), m);
    }
    for (A_long x = 0; x < c.width; ++x) {
      line.clear();
      for (A_long y = 0; y < c.height; ++y) line.push_back(expected[y * c.width + x]);
      for (A_long y = 0; y < c.height; ++y)
        expected[y * c.width + x] =
            SoftenSample(y, c.height, line.data(), t.weights.data(), t.tail_sums.data(), m);
    }

    EXPECT_FALSE(SoftenMap(c.radius, c.radius, map.world()));
    EXPECT_EQ(BitsOf(map.Values()), BitsOf(expected));
    EXPECT_TRUE(map.PaddingIntact());
  }
}

TEST(SoftenRows, ConstantMapStaysConstant) {
  for (double r : {0.25, 1.0, 2.5, 15.0, 999.5, 1000.0}) {
    SCOPED_TRACE(r);
    TestMap map(40, 3);
    for (A_long y = 0; y < 3; ++y)
      for (A_long x = 0; x < 40; ++x) map.at(x, y) = 0.7f;
    EXPECT_FALSE(SoftenMap(r, r, map.world()));
    for (float v : map.Values()) ASSERT_NEAR(v, 0.7f, 2e-6f);
  }
}

TEST(SoftenRows, OnePixelWideMapIsLeftAsItIs) {
  TestMap map(1, 6);
  map.FillNoise(3);
  const std::vector<float> before = map.Values();
  EXPECT_FALSE(SoftenRows(4.0, map.world()));
  const std::vector<float> after = map.Values();
  for (size_t i = 0; i < before.size(); ++i) EXPECT_FLOAT_EQ(after[i], before[i]);
  EXPECT_TRUE(map.PaddingIntact());
}

TEST(SoftenRows, RadiusAboveOneThousandActsAsOneThousand) {
  // A row long enough for a radius of 1000 to matter.
  TestMap at_limit(2600, 1), beyond(2600, 1), below(2600, 1);
  at_limit.FillNoise(11), beyond.FillNoise(11), below.FillNoise(11);
  SoftenRows(1000.0, at_limit.world());
  SoftenRows(1.0e6, beyond.world());
  SoftenRows(900.0, below.world());
  EXPECT_EQ(BitsOf(beyond.Values()), BitsOf(at_limit.Values()));
  EXPECT_NE(BitsOf(below.Values()), BitsOf(at_limit.Values()));
  const double inf = std::numeric_limits<double>::infinity();
  TestMap infinite(2600, 1);
  infinite.FillNoise(11);
  EXPECT_FALSE(SoftenRows(inf, infinite.world()));
  EXPECT_EQ(BitsOf(infinite.Values()), BitsOf(at_limit.Values()));
}

TEST(SoftenRows, NoPositiveRadiusDoesNothing) {
  for (double r : {0.0, -0.0, -3.0, std::nan("")}) {
    SCOPED_TRACE(r);
    TestMap map(9, 4);
    map.FillNoise(5);
    const std::vector<uint32_t> before = BitsOf(map.Values());
    EXPECT_TRUE(SoftenRows(r, map.world()));
    EXPECT_TRUE(SoftenColumns(r, map.world()));
    EXPECT_TRUE(SoftenMap(r, r, map.world()));
    EXPECT_EQ(BitsOf(map.Values()), before);
  }
}

TEST(SoftenRows, RadiusThatRoundsUpToAnIntegerMatchesThatInteger) {
  // 2.99999995 reads three taps a side with the tables of radius 3 (which read four,
  // the fourth weighing 0), so the results agree; the tables need the extra entry.
  TestMap rounded(50, 2), exact(50, 2);
  rounded.FillNoise(21), exact.FillNoise(21);
  EXPECT_FALSE(SoftenRows(2.99999995, rounded.world()));
  EXPECT_FALSE(SoftenRows(3.0, exact.world()));
  EXPECT_EQ(BitsOf(rounded.Values()), BitsOf(exact.Values()));
}

TEST(SoftenMap, RunsBothPassesAndReportsASkippedOne) {
  TestMap map(5, 5);
  map.at(2, 2) = 16.0f;
  // Only the vertical pass: the spike spreads up and down its column only.
  EXPECT_TRUE(SoftenMap(0.0, 1.0, map.world()));
  EXPECT_EQ(map.at(2, 1), 4.0f);
  EXPECT_EQ(map.at(2, 2), 8.0f);
  EXPECT_EQ(map.at(2, 3), 4.0f);
  EXPECT_EQ(map.at(1, 2), 0.0f);
  EXPECT_EQ(map.at(3, 2), 0.0f);
  // Now only the horizontal one.
  EXPECT_TRUE(SoftenMap(1.0, -1.0, map.world()));
  EXPECT_EQ(map.at(1, 2), 2.0f);
  EXPECT_EQ(map.at(2, 2), 4.0f);
  EXPECT_EQ(map.at(2, 1), 2.0f);
  EXPECT_EQ(map.at(1, 1), 1.0f);
  EXPECT_TRUE(map.PaddingIntact());
}

TEST(SoftenMap, EmptyMapIsHarmless) {
  TestMap map(0, 0, 0);
  EXPECT_FALSE(SoftenMap(2.0, 2.0, map.world()));
}

}  // namespace
}  // namespace wispfield
