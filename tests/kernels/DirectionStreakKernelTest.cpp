// The kernels of the direction types (Direction Center, Direction Fading): the angle
// taken from the map value, the centred streak of N points, and the fading streak's
// point count where it leaves the layer.

#include <gtest/gtest.h>

#include <vector>

#include "kernels/StreakKernels.h"
#include "tests/kernels/FakeHost.h"

namespace wispfield::test {
namespace {

constexpr PF_Fixed kOne = 65536;
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// What decides a direction streak: the map value at the pixel, the record's angle terms
// and amounts, and the render's point count N.
struct Setting {
  float map_value;
  double ridge;
  double base_angle;
  double amount;  // at full resolution with square pixels: amount_x = amount_y
  A_long step_count;
};

template <typename Pixel>
class DirectionKernelTest : public ::testing::Test {
 protected:
  static constexpr A_long kWidth = 100;
  static constexpr A_long kHeight = 40;

  FakeHost<Pixel> host{kWidth, kHeight, Scaled<Pixel>(1.0, 0.5, 0.5, 0.5)};
  FakeMap map{kWidth, kHeight};
  KernelParams params = MakeParams(host, map, 0.0);

  // The kernels of these types get no input pixel from the host.
  template <typename KernelFn>
  Pixel Run(KernelFn kernel, const Setting& s, A_long x, A_long y) {
    map.At(x, y) = s.map_value;
    params.ridge = s.ridge;
    params.base_angle = s.base_angle;
    params.amount_x = s.amount;
    params.amount_y = s.amount;
    params.step_count = s.step_count;
    params.step_scale = 65536.0 / s.step_count;
    host.requests.clear();
    Maths().calls.clear();
    Pixel out = Sentinel<Pixel>();
    EXPECT_EQ(kernel(&params, x, y, nullptr, &out), PF_Err_NONE);
    EXPECT_EQ(Maths().calls, "cos sin ") << "one host cosine, then one host sine";
    return out;
  }
};
TYPED_TEST_SUITE(DirectionKernelTest, Depths);

TYPED_TEST(DirectionKernelTest, CenterStreakGeometry) {
  struct Case {
    const char* name;
    Setting setting;
    FixedPair start;
    FixedPair step;
  };
  // clang-format off
  const Case cases[] = {
      // name                                              map    ridge   base angle              amount  N    start                   step
      {"Amount 0 samples the pixel twice",                 {0.3f,  0.0,    kHalfPi,                  0.0,   2}, {50 * kOne, 20 * kOne}, {0, 0}},
      // theta = pi/2 in single precision: the cosine is -4.4e-8, too small to move a point.
      {"Revolutions 0 and Angle Offset 0 blur vertically", {0.3f,  0.0,    kHalfPi,                 10.0,   9}, {50 * kOne, 15 * kOne}, {0, 72817}},
      {"angle 0 blurs horizontally",                       {0.3f,  0.0,    0.0,                     10.0,   9}, {45 * kOne, 20 * kOne}, {72817, 0}},
      {"a negative Amount runs from the other end",        {0.3f,  0.0,    0.0,                    -10.0,   9}, {55 * kOne, 20 * kOne}, {-72817, 0}},
      {"map value 0.25 with one revolution is angle 0",    {0.25f, kTwoPi, kHalfPi - kTwoPi * 0.5,  10.0,   9}, {45 * kOne, 20 * kOne}, {72817, 0}},
      // 0.75 turns to pi, which single precision rounds up by 8.7e-8; over 500 pixels
      // that shows in both coordinates of the start. Kept in double, the start would be
      // (19660800, 1310719).
      {"the angle passes through single precision",        {0.75f, kTwoPi, kHalfPi - kTwoPi * 0.5, 500.0, 355}, {19660799, 1310721},     {-92304, 0}},
  };
  // clang-format on

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->Run(&DirectionCenterKernel<TypeParam>, c.setting, 50, 20);
    EXPECT_EQ(this->host.requests,
              OnSource(Streak(c.start, c.step, c.setting.step_count), this->kWidth, this->kHeight));
    ASSERT_FALSE(this->host.requests.empty());
  }
}

TYPED_TEST(DirectionKernelTest, CenterStreakOffTheLayerFades) {
  // Horizontal, 10 pixels, centred on x = 0: the points left of 0 count as transparent.
  const TypeParam edge = this->Run(&DirectionCenterKernel<TypeParam>, {0.0f, 0.0, 0.0, 10.0, 9}, 0, 20);
  EXPECT_EQ(this->host.requests.size(), 4u);
  const TypeParam inside = this->Run(&DirectionCenterKernel<TypeParam>, {0.0f, 0.0, 0.0, 10.0, 9}, 50, 20);
  EXPECT_EQ(this->host.requests.size(), 9u);
  EXPECT_LT(edge.alpha, inside.alpha);
  EXPECT_EQ(edge.red, inside.red) << "the colour is averaged over the samples taken only";
}

TYPED_TEST(DirectionKernelTest, FadingPointCount) {
  struct Case {
    const char* name;
    Setting setting;
    FixedPair pixel;
    A_long count;
    FixedPair step;
  };
  // On a 100 x 40 layer. With angle 0 and Amount 20, N = 16 and the step is 1.25 pixels.
  const Case cases[] = {
      {"Amount 0: the pixel twice", {0.3f, 0.0, kHalfPi, 0.0, 2}, {50, 20}, 2, {0, 0}},
      {"inside the layer: all N points", {0.0f, 0.0, 0.0, 20.0, 16}, {50, 20}, 16, {81920, 0}},
      // (100 - 95) x 16 / 20 + 1 = 5.
      {"past the far edge in x", {0.0f, 0.0, 0.0, 20.0, 16}, {95, 20}, 5, {81920, 0}},
      {"ending exactly on the width", {0.0f, 0.0, 0.0, 20.0, 16}, {80, 20}, 16, {81920, 0}},
      // 2 + 48 / 20 = 4.4; angle pi in single precision makes the step a hair short of 20/16.
      {"past the near edge in x", {0.0f, 0.0, kPi, 20.0, 16}, {3, 20}, 4, {-81919, 0}},
      {"ending exactly on -1", {0.0f, 0.0, 0.0, -20.0, 16}, {19, 20}, 16, {-81920, 0}},
      {"a negative Amount runs the other way", {0.0f, 0.0, 0.0, -20.0, 16}, {10, 20}, 10, {-81920, 0}},
      // 2 + 72 x 98 / 99.2 = 73.13: one point more than N, with the weight 0.
      {"N + 1 at the near edge", {0.0f, 0.0, 0.0, -99.2, 72}, {98, 20}, 73, {-90294, 0}},
      {"past the far edge in y", {0.0f, 0.0, kHalfPi, 20.0, 16}, {50, 30}, 9, {0, 81919}},
      {"past the near edge in y", {0.0f, 0.0, -kHalfPi, 20.0, 16}, {50, 5}, 6, {0, -81919}},
      // Diagonal: x keeps 6.66 points, y 12.3; the smaller count wins either way round.
      {"both edges, x the nearer", {0.0f, 0.0, kPi / 4, 20.0, 16}, {95, 30}, 6, {57926, 57926}},
      {"both edges, y the nearer", {0.0f, 0.0, kPi / 4, 20.0, 16}, {90, 35}, 6, {57926, 57926}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->Run(&DirectionFadingKernel<TypeParam>, c.setting, c.pixel.x, c.pixel.y);
    // Every point goes to the host, on the layer or not.
    EXPECT_EQ(this->host.requests, Streak({c.pixel.x * kOne, c.pixel.y * kOne}, c.step, c.count));
  }
}

TEST(DirectionFadingKernel8, FadesTowardsTheFarEnd) {
  // Two opaque pixels whose red falls from the pixel outwards: the nearer weighs more.
  // N = 2, horizontal, Amount 2: the step is one pixel.
  FakeHost<PF_Pixel8> host(20, 1, {255, 0, 0, 0});
  FakeMap map(20, 1);
  KernelParams p = MakeParams(host, map, 2.0);
  p.ridge = 0.0;
  p.base_angle = 0.0;
  p.step_count = 2;
  p.step_scale = 32768.0;
  host.At(10, 0) = {255, 90, 0, 0};
  host.At(11, 0) = {255, 30, 0, 0};
  PF_Pixel8 out{};
  DirectionFadingKernel<PF_Pixel8>(&p, 10, 0, nullptr, &out);
  // Points at x = 10 and 11 with weights 2 and 1: red (90 x 2 + 30) / 3 = 70.
  EXPECT_EQ(host.requests, (std::vector<FixedPair>{{10 * kOne, 0}, {11 * kOne, 0}}));
  EXPECT_EQ(out.alpha, 255);
  EXPECT_EQ(out.red, 70);
}

}  // namespace
}  // namespace wispfield::test
