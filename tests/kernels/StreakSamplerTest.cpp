// The two samplers: which points reach the host, and the exact pixel they make of the
// samples at each depth.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/StreakSampler.h"
#include "tests/kernels/FakeHost.h"

namespace wispfield::test {
namespace {

constexpr PF_Fixed kOne = 65536;

// ---------------------------------------------------------------- plain sampler, all depths

template <typename Pixel>
class StreakSamplerTest : public ::testing::Test {
 protected:
  // 4 x 3 opaque pixels of one colour.
  FakeHost<Pixel> host{4, 3, Scaled<Pixel>(1.0, 0.5, 0.25, 0.125)};

  Pixel Run(A_long count, FixedPair start, FixedPair step) {
    Pixel out = Sentinel<Pixel>();
    StreakSampler<Pixel>(&host.in_data, host.SamplingFloat(), count, &start, &step, &host.sampling, &out);
    return out;
  }
};
TYPED_TEST_SUITE(StreakSamplerTest, Depths);

TYPED_TEST(StreakSamplerTest, EmptyResultSetsOnlyAlpha) {
  struct Case {
    const char* name;
    A_long count;
    FixedPair start;
    FixedPair step;
    bool transparent_source;
    size_t requests;
  };
  const Case cases[] = {
      {"no points", 0, {0, 0}, {kOne, 0}, false, 0},
      {"negative count", -3, {0, 0}, {kOne, 0}, false, 0},
      {"every point off the source", 3, {-kOne, kOne}, {-kOne, 0}, false, 0},
      {"every sample transparent", 3, {0, 0}, {kOne, kOne}, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost<TypeParam> host(4, 3, Scaled<TypeParam>(c.transparent_source ? 0.0 : 1.0, 0.5, 0.5, 0.5));
    TypeParam out = Sentinel<TypeParam>();
    StreakSampler<TypeParam>(&host.in_data, host.SamplingFloat(), c.count, &c.start, &c.step, &host.sampling,
                             &out);
    EXPECT_EQ(host.requests.size(), c.requests);
    TypeParam expected = Sentinel<TypeParam>();
    expected.alpha = 0;
    EXPECT_TRUE(SameBits(out, expected));
  }
}

TYPED_TEST(StreakSamplerTest, SamplesOnlyPointsOnTheSource) {
  struct Case {
    FixedPair point;
    bool sampled;
  };
  const Case cases[] = {
      {{3 * kOne, 0}, true},        {{3 * kOne + 1, 0}, false},      {{-1, 0}, false},
      {{0, 2 * kOne}, true},        {{0, 2 * kOne + 1}, false},      {{0, -1}, false},
      {{3 * kOne, 2 * kOne}, true}, {{INT32_MIN, INT32_MIN}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.point));
    this->host.requests.clear();
    const TypeParam out = this->Run(1, c.point, {0, 0});
    if (c.sampled) {
      EXPECT_EQ(this->host.requests, std::vector<FixedPair>{c.point});
      // A single opaque sample comes back exactly, at every depth.
      EXPECT_TRUE(SameBits(out, this->host.At(c.point.x >> 16, c.point.y >> 16)));
    } else {
      EXPECT_TRUE(this->host.requests.empty());
      EXPECT_EQ(out.alpha, 0);
    }
  }
}

TYPED_TEST(StreakSamplerTest, WalksFromStartByStep) {
  const FixedPair start{-kOne, kOne / 2};
  const FixedPair step{kOne, kOne / 4};
  this->Run(6, start, step);
  // x runs from -1 to 4: the first and last points lie off the 4-pixel-wide source.
  const std::vector<FixedPair> expected{{0, 49152}, {kOne, 65536}, {2 * kOne, 81920}, {3 * kOne, 98304}};
  EXPECT_EQ(this->host.requests, expected);
}

// Points whose 32-bit coordinates wrap on the way: the ends lie on the source but the
// points between them do not, and only the points on it reach the host.
TYPED_TEST(StreakSamplerTest, PointsBetweenEndsOnTheSourceAreStillChecked) {
  struct Case {
    const char* name;
    A_long count;
    FixedPair start;
    FixedPair step;
    std::vector<FixedPair> requests;
  };
  const Case cases[] = {
      {"x wraps through INT32_MIN and back", 3, {0, 0}, {INT32_MIN, 0}, {{0, 0}, {0, 0}}},
      {"y wraps through INT32_MIN and back", 3, {kOne, kOne}, {0, INT32_MIN}, {{kOne, kOne}, {kOne, kOne}}},
      {"a full turn of 2^32 in five steps", 5, {0, 0}, {0x33333333, 0}, {{0, 0}}},
      {"every point on the source", 3, {0, 0}, {kOne, kOne}, {{0, 0}, {kOne, kOne}, {2 * kOne, 2 * kOne}}},
      {"the last point one past the edge",
       5,
       {0, 0},
       {kOne, 0},
       {{0, 0}, {kOne, 0}, {2 * kOne, 0}, {3 * kOne, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->host.requests.clear();
    this->Run(c.count, c.start, c.step);
    EXPECT_EQ(this->host.requests, c.requests);
  }
}

TYPED_TEST(StreakSamplerTest, RefusedSampleCountsAsTransparent) {
  // The refused sample follows an opaque one, so a sample pixel carried over from the
  // previous point would show.
  this->host.Refuse(1, 0);
  const TypeParam refused = this->Run(2, {0, 0}, {kOne, 0});
  EXPECT_EQ(this->host.requests.size(), 2u);
  const TypeParam off_source = this->Run(2, {0, 0}, {-kOne, 0});
  EXPECT_TRUE(SameBits(refused, off_source));
}

// ---------------------------------------------------------------- plain sampler, exact values

// A one-row source of the given pixels, sampled from `start` by `step`.
template <typename Pixel>
struct RowCase {
  const char* name;
  std::vector<Pixel> pixels;
  A_long count;
  FixedPair start;
  FixedPair step;
  Pixel expected;
};

template <typename Pixel>
Pixel RunOnRow(const RowCase<Pixel>& c) {
  FakeHost<Pixel> host(static_cast<A_long>(c.pixels.size()), 1, Pixel{});
  for (size_t i = 0; i < c.pixels.size(); ++i) host.At(static_cast<A_long>(i), 0) = c.pixels[i];
  Pixel out = Sentinel<Pixel>();
  StreakSampler<Pixel>(&host.in_data, host.SamplingFloat(), c.count, &c.start, &c.step, &host.sampling, &out);
  return out;
}

template <typename Pixel>
void ExpectChannels(const Pixel& out, const Pixel& expected) {
  EXPECT_EQ(out.alpha, expected.alpha);
  EXPECT_EQ(out.red, expected.red);
  EXPECT_EQ(out.green, expected.green);
  EXPECT_EQ(out.blue, expected.blue);
}

TEST(StreakSampler8, ExactAverages) {
  const RowCase<PF_Pixel8> cases[] = {
      // 510 / 4 = 127.5; red (255 x 100 + 255 x 51) / 510 = 75.5; blue 7.5.
      {"two of four points off the source",
       {{255, 100, 50, 7}, {255, 51, 0, 8}},
       4,
       {-2 * kOne, 0},
       {kOne, 0},
       {127, 75, 25, 7}},
      {"one opaque point", {{255, 200, 10, 0}}, 1, {0, 0}, {0, 0}, {255, 200, 10, 0}},
      // Red 255 x 200 / 306 = 166.67, blue 51 x 100 / 306 = 16.67, alpha 306 / 2.
      {"alpha weights the colour",
       {{255, 200, 0, 0}, {51, 0, 0, 100}},
       2,
       {0, 0},
       {kOne, 0},
       {153, 166, 0, 16}},
      {"a transparent sample does not darken",
       {{255, 200, 0, 0}, {0, 0, 0, 0}},
       2,
       {0, 0},
       {kOne, 0},
       {127, 200, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChannels(RunOnRow(c), c.expected);
  }
}

// Long 8-bit streaks against the float sums added point by point. Past 258 points of
// near-opaque, bright pixels the sums pass 2^24 and single precision starts to round, so
// the order of the additions shows: 300 white points average to 254 in red, not 255.
// Up to 258 the sums stay whole numbers. A row of random pixels (some transparent) and
// a white one, streaks of lengths around that bound, also entering from off the source
// and stepping by fractions, as a render does.
TEST(StreakSampler8, LongStreaksGiveThePointByPointSums) {
  constexpr A_long kWidth = 700;
  FakeHost<PF_Pixel8> host(kWidth, 2, PF_Pixel8{255, 255, 255, 255});
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> channel(0, 255), bright(200, 255), kind(0, 9);
  for (A_long x = 0; x < kWidth; ++x) {
    const int k = kind(rng);
    auto c = [&] { return static_cast<A_u_char>(k < 7 ? bright(rng) : channel(rng)); };
    host.At(x, 0) = {static_cast<A_u_char>(k == 9 ? 0 : c()), c(), c(), c()};
  }
  const struct {
    A_long count;
    FixedPair start, step;
    int white_red;  // on the white row, the red the point-by-point sums give; else -1
  } cases[] = {{257, {0, 0}, {kOne, 0}, -1},         {258, {3 * kOne, 0}, {kOne, 0}, -1},
               {259, {0, 0}, {kOne, 0}, -1},         {300, {-5 * kOne, 0}, {kOne, 0}, -1},
               {600, {kOne / 2, 0}, {kOne, 0}, -1},  {258, {0, 0}, {kOne / 3, 0}, -1},
               {640, {10 * kOne, 0}, {kOne, 0}, -1}, {65, {0, 0}, {kOne, 0}, -1},
               {1, {7 * kOne, 0}, {kOne, 0}, -1},    {258, {0, kOne}, {kOne, 0}, 255},
               {300, {0, kOne}, {kOne, 0}, 254},     {266, {20 * kOne, kOne}, {kOne, 0}, 254}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.count << " points from (" << c.start.x << ", " << c.start.y << ") by " << c.step.x);
    // What the host gives at each point, summed in the points' order in single precision.
    float a = 0, r = 0, g = 0, b = 0;
    for (A_long i = 0; i < c.count; ++i) {
      const PF_Fixed x = c.start.x + i * c.step.x;
      if (x < 0 || x > (kWidth - 1) * kOne) continue;
      PF_Pixel8 p;
      ASSERT_EQ(host.in_data.utils->subpixel_sample(&host, x, c.start.y, &host.sampling, &p), PF_Err_NONE);
      if (p.alpha == 0) continue;
      a += static_cast<float>(p.alpha);
      r += static_cast<float>(p.alpha * p.red);
      g += static_cast<float>(p.alpha * p.green);
      b += static_cast<float>(p.alpha * p.blue);
    }
    ASSERT_NE(a, 0.0f);
    auto store = [](float q) { return static_cast<A_u_char>(static_cast<std::int32_t>(q)); };
    const PF_Pixel8 expected{store(a / static_cast<float>(c.count)), store(r / a), store(g / a),
                             store(b / a)};
    if (c.white_red >= 0) {
      ASSERT_EQ(expected.red, c.white_red) << "the reference's own sums";
    }
    PF_Pixel8 out = Sentinel<PF_Pixel8>();
    StreakSampler<PF_Pixel8>(&host.in_data, nullptr, c.count, &c.start, &c.step, &host.sampling, &out);
    ExpectChannels(out, expected);
  }
}

TEST(StreakSampler16, ExactAverages) {
  const RowCase<PF_Pixel16> cases[] = {
      // alpha x channel reaches 2^30 here and must stay exact.
      {"opaque at full scale",
       {{32768, 32768, 16384, 1}, {32768, 0, 16384, 3}},
       2,
       {0, 0},
       {kOne, 0},
       {32768, 16384, 16384, 2}},
      {"one of three points off the source",
       {{32768, 32768, 0, 0}, {32768, 32768, 0, 0}},
       3,
       {-kOne, 0},
       {kOne, 0},
       {21845, 32768, 0, 0}},
      // A host that hands back channels above 32768: alpha x channel is formed as a
      // 32-bit product and wraps to a signed integer before it becomes a float.
      // 65535 x 65535 wraps to -131071, and -131071 / 65535 truncates to -2 (65534 as a
      // channel); 65535 x 40000 to -1673567296, rounded to the float -1673567232, over
      // 65535 -25537 (39999).
      {"channels above the range wrap",
       {{65535, 65535, 1, 40000}},
       1,
       {0, 0},
       {0, 0},
       {65535, 65534, 1, 39999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChannels(RunOnRow(c), c.expected);
  }
}

TEST(StreakSamplerFloat, ExactAverages) {
  const RowCase<PF_PixelFloat> cases[] = {
      {"half opaque",
       {{0.5f, 0.25f, 0.125f, 1.0f}, {0.5f, 0.25f, 0.125f, 1.0f}},
       2,
       {0, 0},
       {kOne, 0},
       {0.5f, 0.25f, 0.125f, 1.0f}},
      {"over range, neither clamped nor truncated",
       {{2.0f, 3.0f, -1.0f, 0.0f}},
       1,
       {0, 0},
       {0, 0},
       {2.0f, 3.0f, -1.0f, 0.0f}},
      // A negative alpha is not zero, so it counts.
      {"negative alpha", {{-0.5f, 0.25f, 0.5f, 0.0f}}, 1, {0, 0}, {0, 0}, {-0.5f, 0.25f, 0.5f, 0.0f}},
      {"one of two points off the source",
       {{1.0f, 0.25f, 0.0f, 0.0f}},
       2,
       {0, 0},
       {kOne, 0},
       {0.5f, 0.25f, 0.0f, 0.0f}},
      // 0 x infinity is NaN: a transparent sample must add nothing at all, not its
      // weighted colour, and -0 alpha is as transparent as 0.
      {"transparent samples of infinite or NaN colour",
       {{0.0f, INFINITY, -INFINITY, NAN}, {1.0f, 0.25f, 0.5f, 0.75f}, {-0.0f, NAN, INFINITY, 1.0f}},
       3,
       {0, 0},
       {kOne, 0},
       {1.0f / 3.0f, 0.25f, 0.5f, 0.75f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChannels(RunOnRow(c), c.expected);
  }
}

// The sums run in the points' order: 1e8 + 1 rounds back to 1e8, so the three reds add
// up to 0; pairing the first with the last first, as sums split across lanes would,
// leaves 1.
TEST(StreakSamplerFloat, SumsInThePointsOrder) {
  const PF_PixelFloat out = RunOnRow<PF_PixelFloat>(
      {"",
       {{1.0f, 1e8f, 0.0f, 0.0f}, {1.0f, 1.0f, 0.0f, 0.0f}, {1.0f, -1e8f, 0.0f, 0.0f}},
       3,
       {0, 0},
       {kOne, 0},
       {}});
  ExpectChannels(out, PF_PixelFloat{1.0f, 0.0f, 0.0f, 0.0f});
}

TEST(StreakSamplerFloat, NotANumberAlphaCounts) {
  const float nan = std::nanf("");
  const PF_PixelFloat out =
      RunOnRow<PF_PixelFloat>({"", {{nan, 0.25f, 0.25f, 0.25f}}, 1, {0, 0}, {0, 0}, {}});
  EXPECT_TRUE(std::isnan(out.alpha));
  EXPECT_TRUE(std::isnan(out.red));
}

TEST(StreakSamplerFloat, MissingSuiteGivesEmptyResult) {
  FakeHost<PF_PixelFloat> host(2, 2, {1.0f, 1.0f, 1.0f, 1.0f});
  const FixedPair start{0, 0}, step{kOne, 0};
  PF_PixelFloat out = Sentinel<PF_PixelFloat>();
  StreakSampler<PF_PixelFloat>(&host.in_data, nullptr, 2, &start, &step, &host.sampling, &out);
  EXPECT_TRUE(host.requests.empty());
  PF_PixelFloat expected = Sentinel<PF_PixelFloat>();
  expected.alpha = 0.0f;
  EXPECT_TRUE(SameBits(out, expected));
}

// ---------------------------------------------------------------- fading sampler

template <typename Pixel>
class FadingStreakSamplerTest : public ::testing::Test {
 protected:
  FakeHost<Pixel> host{4, 3, Scaled<Pixel>(1.0, 0.5, 0.25, 0.125)};

  Pixel Run(A_long full_count, A_long count, FixedPair start, FixedPair step) {
    Pixel out = Sentinel<Pixel>();
    FadingStreakSampler<Pixel>(&host.in_data, host.SamplingFloat(), full_count, count, &start, &step,
                               &host.sampling, &out);
    return out;
  }
};
TYPED_TEST_SUITE(FadingStreakSamplerTest, Depths);

TYPED_TEST(FadingStreakSamplerTest, NoPointsGiveEmptyResult) {
  for (A_long count : {0, -1}) {
    SCOPED_TRACE(count);
    const TypeParam out = this->Run(4, count, {0, 0}, {kOne, 0});
    EXPECT_TRUE(this->host.requests.empty());
    TypeParam expected = Sentinel<TypeParam>();
    expected.alpha = 0;
    EXPECT_TRUE(SameBits(out, expected));
  }
}

TYPED_TEST(FadingStreakSamplerTest, AsksForEveryPointEvenOffTheSource) {
  const FixedPair start{-kOne, 2 * kOne + 1}, step{3 * kOne, -kOne};
  this->Run(3, 3, start, step);
  EXPECT_EQ(this->host.requests, Streak(start, step, 3));
}

TYPED_TEST(FadingStreakSamplerTest, PointBeyondFullCountWeighsNothing) {
  // Three opaque pixels of different colours along the row; with N = 2 the third point
  // has the weight 0: it is asked for, and changes nothing.
  this->host.At(0, 0) = Scaled<TypeParam>(1.0, 0.5, 0.0, 0.0);
  this->host.At(1, 0) = Scaled<TypeParam>(1.0, 0.0, 0.5, 0.0);
  this->host.At(2, 0) = Scaled<TypeParam>(1.0, 0.0, 0.0, 0.5);
  const TypeParam two = this->Run(2, 2, {0, 0}, {kOne, 0});
  this->host.requests.clear();
  const TypeParam three = this->Run(2, 3, {0, 0}, {kOne, 0});
  EXPECT_EQ(this->host.requests.size(), 3u);
  EXPECT_TRUE(SameBits(two, three));
}

TYPED_TEST(FadingStreakSamplerTest, RefusedSampleCountsAsTransparent) {
  // (1, 0) is transparent; (-1, 0) lies off the source, where the host refuses.
  this->host.At(1, 0) = Scaled<TypeParam>(0.0, 0.5, 0.5, 0.5);
  const TypeParam transparent = this->Run(2, 2, {0, 0}, {kOne, 0});
  const TypeParam refused = this->Run(2, 2, {0, 0}, {-kOne, 0});
  EXPECT_EQ(this->host.requests.size(), 4u);
  EXPECT_TRUE(SameBits(transparent, refused));
}

// One pixel, sampled `count` times in place with the weights N, N - 1, ...
template <typename Pixel>
Pixel FadeInPlace(Pixel pixel, A_long full_count, A_long count, std::vector<Pixel> more = {}) {
  FakeHost<Pixel> host(1 + static_cast<A_long>(more.size()), 1, pixel);
  for (size_t i = 0; i < more.size(); ++i) host.At(1 + static_cast<A_long>(i), 0) = more[i];
  const FixedPair start{0, 0}, step{more.empty() ? 0 : kOne, 0};
  Pixel out = Sentinel<Pixel>();
  FadingStreakSampler<Pixel>(&host.in_data, host.SamplingFloat(), full_count, count, &start, &step,
                             &host.sampling, &out);
  return out;
}

TEST(FadingStreakSampler8, ExactAverages) {
  // N = 2: weights 2 and 1, divisor 3; an opaque pixel comes back whole.
  ExpectChannels(FadeInPlace<PF_Pixel8>({255, 200, 100, 3}, 2, 2), PF_Pixel8{255, 200, 100, 3});
  // N = 16 cut to 5 points: 255 x (16 + 15 + 14 + 13 + 12) / 136 = 131.25.
  ExpectChannels(FadeInPlace<PF_Pixel8>({255, 10, 20, 30}, 16, 5), PF_Pixel8{131, 10, 20, 30});
  // Red (100 x 510 + 10 x 255) / 765 = 70: the nearer sample weighs twice the farther.
  ExpectChannels(FadeInPlace<PF_Pixel8>({255, 100, 0, 0}, 2, 2, {{255, 10, 0, 0}}), PF_Pixel8{255, 70, 0, 0});
}

TEST(FadingStreakSampler16, ExactAverages) {
  // 32768 x 70 / 136 = 16865.88.
  ExpectChannels(FadeInPlace<PF_Pixel16>({32768, 32768, 1, 0}, 16, 5), PF_Pixel16{16865, 32768, 1, 0});
}

TEST(FadingStreakSamplerFloat, ExactAverages) {
  ExpectChannels(FadeInPlace<PF_PixelFloat>({0.5f, 0.25f, 2.0f, -1.0f}, 2, 2),
                 PF_PixelFloat{0.5f, 0.25f, 2.0f, -1.0f});
  // Weights 3, 2, 1: 3e8 + 8 rounds back to 3e8, so the reds add up to 0 in the points'
  // order (8 with the first and last added first).
  ExpectChannels(FadeInPlace<PF_PixelFloat>({1.0f, 1e8f, 0.0f, 0.0f}, 3, 3,
                                            {{1.0f, 4.0f, 0.0f, 0.0f}, {1.0f, -3e8f, 0.0f, 0.0f}}),
                 PF_PixelFloat{1.0f, 0.0f, 0.0f, 0.0f});
  const PF_PixelFloat nan_alpha = FadeInPlace<PF_PixelFloat>({std::nanf(""), 0.25f, 0.25f, 0.25f}, 2, 2);
  EXPECT_TRUE(std::isnan(nan_alpha.alpha));
  EXPECT_TRUE(std::isnan(nan_alpha.red));
}

}  // namespace
}  // namespace wispfield::test
