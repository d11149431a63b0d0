// The kernels of the slope types (Natural, Constant Length, Perpendicular): the streak
// each pixel asks the sampler for, the pass-through of flat maps, the empty result of
// maps that hold no number, and the stencil at the map's edges.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels/StreakKernels.h"
#include "tests/kernels/FakeHost.h"

namespace wispfield::test {
namespace {

constexpr PF_Fixed kOne = 65536;

enum class Kernel { kGradient, kPerpendicular };

const char* KernelName(Kernel k) { return k == Kernel::kGradient ? "gradient" : "perpendicular"; }

enum class Ramp { kAlongColumns, kAlongRows, kDiagonal };  // map value = x, y, or x + y

// Not the sentinel, and at float depth with a NaN whose bits a whole copy keeps.
template <typename Pixel>
Pixel InputPixel() {
  if constexpr (kIsFloat<Pixel>) {
    return Pixel{0.3f, -2.0f, 7.5f, std::numeric_limits<float>::quiet_NaN()};
  } else {
    return Scaled<Pixel>(0.5, 0.25, 0.625, 1.0);
  }
}

// Angle Offset turned into the record's cosine and sine the way the driver does.
void SetAngleOffset(KernelParams& p, double degrees) {
  const double a = (degrees + 90.0) * 0.017453292519943295 - 1.5707963267948966;
  p.cos_angle = std::cos(a);
  p.sin_angle = std::sin(a);
}

void SetScale(KernelParams& p, double scale_x, double scale_y, double amount) {
  p.scale_x = scale_x;
  p.scale_y = scale_y;
  p.amount_x = scale_x * amount;
  p.amount_y = scale_y * amount;
}

template <typename Pixel>
class SlopeKernelTest : public ::testing::Test {
 protected:
  static constexpr A_long kWidth = 100;
  static constexpr A_long kHeight = 40;

  FakeHost<Pixel> host{kWidth, kHeight, Scaled<Pixel>(1.0, 0.5, 0.5, 0.5)};
  FakeMap map{kWidth, kHeight};
  KernelParams params = MakeParams(host, map, 10.0);

  void FillRamp(Ramp ramp) {
    map.Fill([ramp](A_long x, A_long y) {
      return ramp == Ramp::kAlongColumns ? x : ramp == Ramp::kAlongRows ? y : x + y;
    });
  }

  Pixel Run(Kernel k, A_long x, A_long y) {
    host.requests.clear();
    Pixel in = InputPixel<Pixel>();
    Pixel out = Sentinel<Pixel>();
    const PF_Err err = k == Kernel::kGradient ? GradientStreakKernel<Pixel>(&params, x, y, &in, &out)
                                              : PerpendicularStreakKernel<Pixel>(&params, x, y, &in, &out);
    EXPECT_EQ(err, PF_Err_NONE);
    EXPECT_TRUE(SameBits(in, InputPixel<Pixel>())) << "the input pixel is read only";
    return out;
  }

  void ExpectStreak(FixedPair start, FixedPair step, A_long count) {
    EXPECT_EQ(host.requests, OnSource(Streak(start, step, count), host.world.width, host.world.height));
  }

  void ExpectEmpty(const Pixel& out) {
    EXPECT_TRUE(host.requests.empty());
    Pixel expected = Sentinel<Pixel>();
    expected.alpha = 0;
    EXPECT_TRUE(SameBits(out, expected));
  }
};
TYPED_TEST_SUITE(SlopeKernelTest, Depths);

TYPED_TEST(SlopeKernelTest, StreakGeometryAtPixel50_20) {
  struct Case {
    const char* name;
    Kernel kernel;
    A_long type;
    Ramp ramp;
    double amount;
    double angle_offset;
    double scale_x, scale_y;
    double ridge;
    FixedPair start;
    FixedPair step;
    A_long count;
  };
  constexpr Kernel G = Kernel::kGradient, P = Kernel::kPerpendicular;
  constexpr Ramp Cols = Ramp::kAlongColumns, Rows = Ramp::kAlongRows, Diag = Ramp::kDiagonal;
  // A map rising by 1 per column gives A = -1, B = 0; one rising per row A = 0, B = -1.
  // clang-format off
  const Case cases[] = {
      // name                                       kernel type ramp amount angle  sx  sy ridge start                  step          count
      {"Natural starts at the pixel",                   G, 1, Cols,  10,   0,  1,   1, 0,   {50 * kOne, 20 * kOne}, {-54613, 0},      12},
      {"Constant Length is centred",                    G, 2, Cols,  10,   0,  1,   1, 0,   {55 * kOne, 20 * kOne}, {-54613, 0},      12},
      {"a Type below the range starts at the pixel",    G, 0, Cols,  10,   0,  1,   1, 0,   {50 * kOne, 20 * kOne}, {-54613, 0},      12},
      {"a negative Amount reverses the streak",         G, 1, Cols, -10,   0,  1,   1, 0,   {50 * kOne, 20 * kOne}, {54613, 0},       12},
      {"Angle Offset 90 turns the streak up",           G, 1, Cols,  10,  90,  1,   1, 0,   {50 * kOne, 20 * kOne}, {0, -54613},      12},
      {"a length of 3.7 takes 5 points",                G, 1, Cols, 3.7,   0,  1,   1, 0,   {50 * kOne, 20 * kOne}, {-48496, 0},       5},
      // h = sqrt(2): the length falls to 7.07.
      {"a ridge shortens a gentle slope",               G, 1, Cols,  10,   0,  1,   1, 1.0, {50 * kOne, 20 * kOne}, {-51489, 0},       9},
      // Half-width pixels on a map rising along both axes: A = -0.5, B = -1. Only the
      // right scale on each difference and each component gives these streaks.
      {"pixel scales on a diagonal slope",              G, 1, Diag,  10,   0, 0.5,  1, 0,   {50 * kOne, 20 * kOne}, {-13322, -53288}, 11},
      {"Perpendicular lies across a horizontal slope",  P, 1, Cols,  10,   0,  1,   1, 0,   {50 * kOne, 15 * kOne}, {0, 54613},       12},
      {"Perpendicular ignores Type",                    P, 2, Cols,  10,   0,  1,   1, 0,   {50 * kOne, 15 * kOne}, {0, 54613},       12},
      {"Perpendicular lies across a vertical slope",    P, 1, Rows,  10,   0,  1,   1, 0,   {55 * kOne, 20 * kOne}, {-54613, 0},      12},
      {"Perpendicular, pixel scales on a diagonal",     P, 1, Diag,  10,   0, 0.5,  1, 0,   {3423342, 1164177},     {-36635, 36635},   8},
      {"Perpendicular with Angle Offset 90",            P, 1, Cols,  10,  90,  1,   1, 0,   {55 * kOne, 20 * kOne}, {-54613, 0},      12},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->FillRamp(c.ramp);
    this->params.type = c.type;
    this->params.ridge = c.ridge;
    SetScale(this->params, c.scale_x, c.scale_y, c.amount);
    SetAngleOffset(this->params, c.angle_offset);
    Maths().calls.clear();
    this->Run(c.kernel, 50, 20);
    this->ExpectStreak(c.start, c.step, c.count);
    EXPECT_EQ(Maths().calls, "sqrt sqrt ") << "both square roots come from the host";
  }
}

TYPED_TEST(SlopeKernelTest, FirstRowAndColumnTakeTheStencilAt1_1) {
  // Only (1, 1) and its left and upper neighbours are set; (0, 0) holds NaN, which any
  // stencil that reached it would turn into the empty result.
  this->map.At(1, 1) = 5.0f;
  this->map.At(0, 1) = 6.0f;
  this->map.At(1, 0) = 5.0f;
  this->map.At(0, 0) = std::nanf("");
  for (Kernel k : {Kernel::kGradient, Kernel::kPerpendicular}) {
    for (FixedPair px : {FixedPair{0, 0}, FixedPair{1, 0}, FixedPair{0, 1}, FixedPair{1, 1}}) {
      SCOPED_TRACE(::testing::Message() << KernelName(k) << " at " << ::testing::PrintToString(px));
      this->Run(k, px.x, px.y);
      // A = 1, B = 0: along the slope to the right, across it upwards.
      if (k == Kernel::kGradient) {
        this->ExpectStreak({px.x * kOne, px.y * kOne}, {54613, 0}, 12);
      } else {
        this->ExpectStreak({px.x * kOne, (px.y + 5) * kOne}, {0, -54613}, 12);
      }
    }
  }
}

TYPED_TEST(SlopeKernelTest, FlatMapPassesTheInputThrough) {
  struct Case {
    const char* name;
    bool ramp;
    double ridge;
    double amount;
  };
  const Case cases[] = {
      {"constant map, no ridge", false, 0.0, 10.0},
      {"constant map, with a ridge", false, 0.4, 10.0},
      {"Amount 0", true, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    this->map.Fill([&](A_long x, A_long) { return c.ramp ? x : 0.5; });
    this->params.ridge = c.ridge;
    SetScale(this->params, 1.0, 1.0, c.amount);
    for (Kernel k : {Kernel::kGradient, Kernel::kPerpendicular}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << KernelName(k));
      for (A_long y = 0; y < this->kHeight; ++y) {
        for (A_long x = 0; x < this->kWidth; ++x) {
          const TypeParam out = this->Run(k, x, y);
          ASSERT_TRUE(SameBits(out, InputPixel<TypeParam>())) << "at " << x << ", " << y;
          ASSERT_TRUE(this->host.requests.empty());
        }
      }
    }
  }
}

TYPED_TEST(SlopeKernelTest, MapWithoutANumberGivesEmptyResult) {
  struct Case {
    const char* name;
    FixedPair cell;
    float value;
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"NaN at the pixel", {50, 20}, nan},
      {"NaN to the left", {49, 20}, nan},
      {"NaN above", {50, 19}, nan},
      {"infinity at the pixel", {50, 20}, inf},
      {"minus infinity above", {50, 19}, -inf},
  };
  for (const Case& c : cases) {
    this->FillRamp(Ramp::kAlongColumns);
    this->map.At(c.cell.x, c.cell.y) = c.value;
    for (Kernel k : {Kernel::kGradient, Kernel::kPerpendicular}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << KernelName(k));
      this->ExpectEmpty(this->Run(k, 50, 20));
    }
  }
}

// Maps of one column or one row: the missing difference is 0, and nothing beyond the
// map is read (the FakeMap's ring of NaN would show it).
template <typename Pixel>
class ThinMapTest : public ::testing::Test {
 protected:
  Pixel Run(Kernel k, A_long width, A_long height, A_long x, A_long y, Ramp ramp, double angle_offset,
            std::vector<FixedPair>* requests) {
    FakeHost<Pixel> host(width, height, Scaled<Pixel>(1.0, 0.5, 0.5, 0.5));
    FakeMap map(width, height);
    map.Fill([ramp](A_long mx, A_long my) { return ramp == Ramp::kAlongColumns ? mx : my; });
    KernelParams params = MakeParams(host, map, 10.0);
    SetAngleOffset(params, angle_offset);
    Pixel in = InputPixel<Pixel>();
    Pixel out = Sentinel<Pixel>();
    if (k == Kernel::kGradient) {
      GradientStreakKernel<Pixel>(&params, x, y, &in, &out);
    } else {
      PerpendicularStreakKernel<Pixel>(&params, x, y, &in, &out);
    }
    *requests = host.requests;
    return out;
  }
};
TYPED_TEST_SUITE(ThinMapTest, Depths);

TYPED_TEST(ThinMapTest, MissingDifferenceIsZero) {
  struct Case {
    const char* name;
    Kernel kernel;
    A_long width, height;
    FixedPair pixel;
    Ramp ramp;
    double angle_offset;
    FixedPair start;
    FixedPair step;
  };
  constexpr Kernel G = Kernel::kGradient, P = Kernel::kPerpendicular;
  const Case cases[] = {
      {"one column, B only", G, 1, 6, {0, 3}, Ramp::kAlongRows, 0, {0, 3 * kOne}, {0, -54613}},
      {"one column, first row", G, 1, 6, {0, 0}, Ramp::kAlongRows, 0, {0, 0}, {0, -54613}},
      {"one row, A only", G, 6, 1, {3, 0}, Ramp::kAlongColumns, 0, {3 * kOne, 0}, {-54613, 0}},
      {"one row, first column", G, 6, 1, {0, 0}, Ramp::kAlongColumns, 0, {0, 0}, {-54613, 0}},
      // Across the vertical slope is horizontal; the Angle Offset turns it back along the
      // column so that its points fall on the source.
      {"one column, perpendicular", P, 1, 6, {0, 3}, Ramp::kAlongRows, 90, {0, 8 * kOne}, {0, -54613}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FixedPair> requests;
    const TypeParam out =
        this->Run(c.kernel, c.width, c.height, c.pixel.x, c.pixel.y, c.ramp, c.angle_offset, &requests);
    const std::vector<FixedPair> expected = OnSource(Streak(c.start, c.step, 12), c.width, c.height);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(requests, expected);
    EXPECT_NE(out.alpha, 0);
  }
}

TYPED_TEST(ThinMapTest, SinglePixelMapIsFlat) {
  for (Kernel k : {Kernel::kGradient, Kernel::kPerpendicular}) {
    SCOPED_TRACE(KernelName(k));
    std::vector<FixedPair> requests;
    const TypeParam out = this->Run(k, 1, 1, 0, 0, Ramp::kAlongColumns, 0, &requests);
    EXPECT_TRUE(requests.empty());
    EXPECT_TRUE(SameBits(out, InputPixel<TypeParam>()));
  }
}

}  // namespace
}  // namespace wispfield::test
