// The per-render values: pixel scale, the direction types' point count, and the
// KernelParams record the kernels read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/KernelParams.h"
#include "render/KernelSetup.h"
#include "render/PixelScale.h"

namespace wispfield {
namespace {

// Zeroes the whole record and fills in just the three ratios. The callback pointers stay null, so
// a test whose code calls the host's maths must set utils itself, as KernelParamsFill does.
PF_InData InDataAt(PF_RationalScale downsample_x, PF_RationalScale downsample_y, PF_RationalScale aspect) {
  PF_InData in_data;
  std::memset(&in_data, 0, sizeof in_data);
  in_data.downsample_x = downsample_x;
  in_data.downsample_y = downsample_y;
  in_data.pixel_aspect_ratio = aspect;
  return in_data;
}

// Three input ratios followed by the values expected from them; k is the expected result of
// DirectionPointFactor.
struct ScaleCase {
  const char* name;
  PF_RationalScale downsample_x, downsample_y, aspect;
  double inverse_aspect, scale_x, scale_y, inv_scale_x, inv_scale_y, k;
};

TEST(PixelScale, FollowsDownsamplingAndPixelAspect) {
  // Pixel aspect affects the horizontal scale alone. The factor k is 1 / (m * 1.414), where m is
  // the mean of the two inverse scales: at half resolution with aspect 2 these are 4 and 2, so m
  // is 3.
  const ScaleCase cases[] = {
      {"full resolution", {1, 1}, {1, 1}, {1, 1}, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0 / 1.414},
      {"half resolution", {1, 2}, {1, 2}, {1, 1}, 1.0, 0.5, 0.5, 2.0, 2.0, 1.0 / (2.0 * 1.414)},
      {"pixel aspect 2", {1, 1}, {1, 1}, {2, 1}, 0.5, 0.5, 1.0, 2.0, 1.0, 1.0 / (1.5 * 1.414)},
      {"half resolution, aspect 2", {1, 2}, {1, 2}, {2, 1}, 0.5, 0.25, 0.5, 4.0, 2.0, 1.0 / (3.0 * 1.414)},
      {"quarter across only", {1, 4}, {1, 1}, {1, 1}, 1.0, 0.25, 1.0, 4.0, 1.0, 1.0 / (2.5 * 1.414)},
  };
  for (const ScaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PF_InData in_data = InDataAt(c.downsample_x, c.downsample_y, c.aspect);
    const PixelScale s = ComputePixelScale(in_data);
    EXPECT_EQ(s.inverse_aspect, c.inverse_aspect);
    EXPECT_EQ(s.scale_x, c.scale_x);
    EXPECT_EQ(s.scale_y, c.scale_y);
    EXPECT_EQ(s.inv_scale_x, c.inv_scale_x);
    EXPECT_EQ(s.inv_scale_y, c.inv_scale_y);
    // The scales are compared exactly, but k gets googletest's tolerance of 4 units in the last
    // place, because the order of its operations may round differently from the expression in the
    // table.
    EXPECT_DOUBLE_EQ(DirectionPointFactor(s), c.k);
  }
}

// Doubling a binary floating-point number does not round, so 2 * 1.414 is the very double written
// as 2.828 and an exact comparison is possible here.
TEST(PixelScale, DirectionPointFactorIsExactAtFullAndHalfResolution) {
  const PixelScale full = ComputePixelScale(InDataAt({1, 1}, {1, 1}, {1, 1}));
  const PixelScale half = ComputePixelScale(InDataAt({1, 2}, {1, 2}, {1, 1}));
  EXPECT_EQ(DirectionPointFactor(full), 1.0 / 1.414);
  EXPECT_EQ(DirectionPointFactor(half), 1.0 / 2.828);
}

TEST(PixelScale, UnsignedDenominatorIsNotReadAsNegative) {
  // A denominator above 2^31 must stay positive.
  const PixelScale s = ComputePixelScale(InDataAt({1, 0x80000000u}, {1, 1}, {1, 1}));
  // Read as a signed 32-bit number the denominator would be -2147483648 and the scale would come
  // out negative.
  EXPECT_EQ(s.scale_x, 1.0 / 2147483648.0);
}

TEST(DirectionStepCount, WorkedValues) {
  const double full = DirectionPointFactor(ComputePixelScale(InDataAt({1, 1}, {1, 1}, {1, 1})));
  const double half = DirectionPointFactor(ComputePixelScale(InDataAt({1, 2}, {1, 2}, {1, 1})));
  struct Case {
    double amount, k;
    A_long count;
  };
  // Magnitude times k, truncated, plus 2. At full resolution 100 / 1.414 = 70.72 gives 72 and 500
  // / 1.414 = 353.6 gives 355; at half resolution 100 / 2.828 = 35.36 gives 37. An amount of 0 or
  // -0 still leaves 2, so step_scale has no zero to divide by.
  const Case cases[] = {{100.0, full, 72},  {-50.0, full, 37}, {0.0, full, 2},
                        {500.0, full, 355}, {100.0, half, 37}, {-0.0, full, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    EXPECT_EQ(DirectionStepCount(c.amount, c.k), c.count);
  }
}

TEST(DirectionStepCount, OutOfRangeProductWrapsInsteadOfOverflowing) {
  // Out of range or NaN truncates to 0x80000000; two more is still negative, so the
  // kernels take an empty streak instead of looping for ever.
  EXPECT_EQ(DirectionStepCount(500.0, 1e300), INT32_MIN + 2);
  EXPECT_EQ(DirectionStepCount(100.0, std::nan("")), INT32_MIN + 2);
  // The largest count that truncates in range wraps like a 32-bit add.
  EXPECT_EQ(DirectionStepCount(2147483647.0, 1.0), INT32_MIN + 1);
}

// ---------------------------------------------------------------- KernelParams

// Records the host's ANSI maths calls in order.
struct MathsCall {
  std::string name;
  double argument;
  // Compares name and argument exactly, which lets a test check the recorded list, its order and
  // its length with one EXPECT_EQ.
  bool operator==(const MathsCall&) const = default;
};
// The host's maths callbacks are plain function pointers without a context argument, so the
// recorders write to a global. SetUp empties it for each test.
std::vector<MathsCall> g_maths_calls;
// Returns the true cosine as well as recording the call, so the values filled into KernelParams
// can still be checked.
double RecordingCos(double a) {
  g_maths_calls.push_back({"cos", a});
  return std::cos(a);
}
double RecordingSin(double a) {
  g_maths_calls.push_back({"sin", a});
  return std::sin(a);
}

class KernelParamsFill : public ::testing::Test {
 protected:
  void SetUp() override {
    g_maths_calls.clear();
    std::memset(&utils_, 0, sizeof utils_);
    utils_.ansi.cos = &RecordingCos;
    utils_.ansi.sin = &RecordingSin;
    in_data_ = InDataAt({1, 1}, {1, 1}, {1, 1});
    in_data_.utils = &utils_;
    std::memset(&input_, 0, sizeof input_);
    input_.width = 31;
    input_.height = 17;
    std::memset(&map_, 0, sizeof map_);
    map_.width = 31;
    map_.height = 17;
    map_.rowbytes = 4 * 33 + 3;  // not a multiple of 4: the pitch is shifted, not divided
  }

  // Writes the downsampling into in_data_ and then runs the fill. The returned record points to
  // in_data_, input_ and map_, so it is usable as long as the fixture lives, and a second call
  // changes the in_data_ an earlier record refers to.
  KernelParams Fill(A_long type, double amount, double angle, double slider,
                    PF_RationalScale downsample = {1, 1}) {
    in_data_.downsample_x = downsample;
    in_data_.downsample_y = downsample;
    // The members are set by position: slider, angle, amount, the reverse of this function's
    // parameter order. Swapping two of them would still compile, since they are all doubles.
    RenderSettings settings{0.0, slider, angle, amount, type, 1};
    KernelParams params;
    std::memset(&params, 0xA5, sizeof params);  // every field the fill forgets shows
    FillKernelParams(settings, ComputePixelScale(in_data_), &in_data_, &input_, &map_, params);
    return params;
  }

  PF_UtilCallbacks utils_;
  PF_InData in_data_;
  PF_EffectWorld input_;
  PF_EffectWorld map_;
};

TEST_F(KernelParamsFill, SlopeTypesAtAngleOffsetZero) {
  for (A_long type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    const KernelParams p = Fill(type, 20.0, 0.0, 50.0);
    EXPECT_EQ(p.source_width, 31);
    EXPECT_EQ(p.source_height, 17);
    EXPECT_EQ(p.ridge, 50.0 * 0.002);
    EXPECT_EQ(p.type, type);
    // 135 row bytes shifted right by 2 give 33, dropping the 3 odd bytes. The width is 31, so a
    // pitch taken from the width would be caught.
    EXPECT_EQ(p.map_pitch, 33);
    EXPECT_EQ(p.base_angle, 1.5707963267948966);
    EXPECT_EQ(p.map, &map_);
    EXPECT_EQ(p.step_count, 0);  // not a direction type: left cleared
    EXPECT_EQ(p.step_scale, 0.0);
    EXPECT_EQ(p.cos_angle, 1.0);
    EXPECT_EQ(p.sin_angle, 0.0);
    EXPECT_EQ(p.scale_x, 1.0);
    EXPECT_EQ(p.scale_y, 1.0);
    EXPECT_EQ(p.amount_x, 20.0);
    EXPECT_EQ(p.amount_y, 20.0);
    EXPECT_EQ(p.in_data, &in_data_);
    EXPECT_EQ(p.sampling_float, nullptr);

    // The comparison covers every byte of the sampling record, so apart from src it must be
    // entirely zero; any 0xA5 byte left over from Fill would show.
    PF_SampPB expected_sampling;
    std::memset(&expected_sampling, 0, sizeof expected_sampling);
    expected_sampling.src = &input_;
    EXPECT_EQ(std::memcmp(&p.sampling, &expected_sampling, sizeof expected_sampling), 0);
  }
}

TEST_F(KernelParamsFill, CosineThenSineOfTheOffsetThroughTheHost) {
  const KernelParams p = Fill(1, 20.0, 30.0, 0.0);
  // The expected angle repeats the steps of the fill, because a shorter formula could round
  // differently and the comparison is exact. For 30 degrees this is 120 degrees in radians minus
  // pi/2, about 0.5236. The list also fixes the number of host calls at two.
  const double a = (30.0 + 90.0) * 0.017453292519943295 - 1.5707963267948966;
  EXPECT_EQ(g_maths_calls, (std::vector<MathsCall>{{"cos", a}, {"sin", a}}));
  EXPECT_EQ(p.cos_angle, std::cos(a));
  EXPECT_EQ(p.sin_angle, std::sin(a));
  EXPECT_EQ(p.base_angle, (30.0 + 90.0) * 0.017453292519943295);
}

TEST_F(KernelParamsFill, DirectionFadingWithOneRevolution) {
  const KernelParams p = Fill(5, 100.0, 0.0, 1.0);
  EXPECT_EQ(p.ridge, 6.283185307179586);
  // The revolution is centred on the base direction, so the angle starts half a turn earlier: pi/2
  // - pi = -pi/2.
  EXPECT_EQ(p.base_angle, 1.5707963267948966 - 6.283185307179586 * 0.5);
  EXPECT_EQ(p.step_count, 72);
  EXPECT_EQ(p.step_scale, 65536.0 / 72);
  // The slope types' cosine and sine are filled for every type.
  EXPECT_EQ(p.cos_angle, 1.0);
  EXPECT_EQ(p.sin_angle, 0.0);
}

TEST_F(KernelParamsFill, DirectionCenterWithNegativeAmount) {
  const KernelParams p = Fill(4, -50.0, 0.0, 0.0);
  // The amounts keep their sign for the kernels, while the point count uses the magnitude: 50 /
  // 1.414 = 35.36, so 35 + 2 = 37. With the slider at 0 the base angle stays at pi/2.
  EXPECT_EQ(p.amount_x, -50.0);
  EXPECT_EQ(p.amount_y, -50.0);
  EXPECT_EQ(p.step_count, 37);
  EXPECT_EQ(p.step_scale, 65536.0 / 37);
  EXPECT_EQ(p.base_angle, 1.5707963267948966);
}

TEST_F(KernelParamsFill, DirectionPointCountAtHalfResolution) {
  const KernelParams zero = Fill(4, 0.0, 0.0, 0.0);
  // No amount still gives the minimum of 2 points, hence a step scale of 65536 / 2 = 32768.
  EXPECT_EQ(zero.step_count, 2);
  EXPECT_EQ(zero.step_scale, 32768.0);

  const KernelParams half = Fill(5, 100.0, 0.0, 0.0, {1, 2});
  // The count starts from the unscaled amount with the half-resolution factor, 100 / 2.828,
  // whereas amount_x is the amount after scaling. Using the scaled 50 with that factor would count
  // the downsampling twice.
  EXPECT_EQ(half.step_count, 37);
  EXPECT_EQ(half.amount_x, 50.0);
  EXPECT_EQ(half.scale_y, 0.5);
}

}  // namespace
}  // namespace wispfield
