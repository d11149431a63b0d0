#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "minihost/Trig.h"

namespace minihost {
namespace {

// Distance in units in the last place, through the ordered integer images of the doubles.
std::int64_t UlpDistance(double a, double b) {
  auto ordered = [](double v) {
    std::int64_t i;
    std::memcpy(&i, &v, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
  };
  const std::int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

std::uint64_t Bits(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The runtime's functions are within half an ulp or so; ours within about one; so the two
// rounded answers may differ by one ulp, never by two.
TEST(Trig, AgreesWithTheRuntimeOverATable) {
  const double table[] = {
      1e-300,
      1e-20,
      1.5e-9,
      1e-5,
      0.1,
      0.5,
      0.7853981633974483,
      0.7853981633974484,
      1.0,
      1.5707963267948966,
      2.0,
      3.141592653589793,
      4.71238898038469,
      6.283185307179586,
      10.0,
      100.0,
      1000.0,
      12345.678,
      1e5,
      1647099.0,
      1647100.0,
      1e6 * 3.14159,
      2.5e6,
      1e7,
      1e9,
      1e10,
      1e15,
      1e16,
      1e22,
      1e100,
      1e200,
      1e300,
      1.7976931348623157e308,
      // Doubles close to multiples of pi/2, where the reduction cancels most bits.
      355.0,
      103993.0,
      104348.0,
      208341.0,
      312689.0,
      833719.0,
      1146408.0,
      1.8254370818700336e62,
  };
  for (double v : table) {
    for (double x : {v, -v}) {
      EXPECT_LE(UlpDistance(Sin(x), std::sin(x)), 1) << "sin " << x;
      EXPECT_LE(UlpDistance(Cos(x), std::cos(x)), 1) << "cos " << x;
    }
  }
}

TEST(Trig, AgreesWithTheRuntimeOnRandomArguments) {
  std::mt19937_64 random(20240611);
  struct Range {
    double lo, hi;
  };
  const Range ranges[] = {{-1.0, 1.0}, {-10.0, 10.0}, {-1e4, 1e4}, {1e6, 2e6}, {1e8, 1e12}};
  for (const Range& range : ranges) {
    std::uniform_real_distribution<double> dist(range.lo, range.hi);
    int far = 0;
    for (int i = 0; i < 200000; ++i) {
      const double x = dist(random);
      far += UlpDistance(Sin(x), std::sin(x)) > 1;
      far += UlpDistance(Cos(x), std::cos(x)) > 1;
    }
    EXPECT_EQ(far, 0) << range.lo << ".." << range.hi;
  }
  // Every binade up to the largest double.
  std::uniform_int_distribution<std::uint64_t> bits(0, 0x7FEFFFFFFFFFFFFFull);
  int far = 0;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t b = bits(random);
    double x;
    std::memcpy(&x, &b, sizeof x);
    far += UlpDistance(Sin(x), std::sin(x)) > 1;
    far += UlpDistance(Cos(x), std::cos(x)) > 1;
  }
  EXPECT_EQ(far, 0);
}

// Correctly rounded values from an exact reduction (pi by Machin's formula in rational
// arithmetic, tools/trig_constants.py): arguments where the reduction cancels many bits,
// around the switch between the two reductions, and the largest double. At
// 6381956970095103 * 2^797 the argument lies 2^-61 from a multiple of pi/2; the
// runtime's own cosine misses the value there by several ulps, ours may not.
TEST(Trig, MatchesAnExactReduction) {
  struct Case {
    double x, sin, cos;
  };
  const Case cases[] = {
      {0x1.921fb54442d19p-1, 0x1.6a09e667f3bcdp-1, 0x1.6a09e667f3bccp-1},
      {0x1.921fb54442d18p+0, 0x1.0000000000000p+0, 0x1.1a62633145c07p-54},
      {0x1.6300000000000p+8, -0x1.f9bd0307d1de3p-16, -0x1.fffffffc18e4cp-1},
      {0x1.9639000000000p+16, -0x1.40efdf1eb8de7p-16, 0x1.fffffffe6da77p-1},
      {0x1.921fb00000000p+20, -0x1.4b02e5be91e9ep-2, 0x1.e4831257a62dap-1},
      {0x1.921fc00000000p+20, 0x1.3e479a61836ebp-1, 0x1.910d18d26c0d4p-1},
      {0x1.312d000000000p+21, 0x1.8f1e2bdc125fep-1, -0x1.40b360d07632cp-1},
      {0x1.0f0cf064dd592p+73, -0x1.b453ab76bf397p-1, 0x1.0be2cef01c8f4p-1},
      {0x1.c6638fddae5c9p+206, -0x1.bdee8bd149753p-5, 0x1.ff3da95209477p-1},
      {0x1.6ac5b262ca1ffp+849, 0x1.0000000000000p+0, -0x1.14ae72e6ba22fp-61},
      {0x1.7e43c8800759cp+996, -0x1.a2c16b010e385p-1, -0x1.2699022adc4c1p-1},
      {0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8, -0x1.fffe62ecfab75p-1},
  };
  for (const Case& c : cases) {
    EXPECT_LE(UlpDistance(Sin(c.x), c.sin), 1) << "sin " << c.x;
    EXPECT_LE(UlpDistance(Cos(c.x), c.cos), 1) << "cos " << c.x;
    EXPECT_LE(UlpDistance(Sin(-c.x), -c.sin), 1) << "sin " << -c.x;
    EXPECT_LE(UlpDistance(Cos(-c.x), c.cos), 1) << "cos " << -c.x;
  }
}

TEST(Trig, SpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_TRUE(std::isnan(Sin(x))) << x;
    EXPECT_TRUE(std::isnan(Cos(x))) << x;
  }
  EXPECT_EQ(Bits(Sin(0.0)), Bits(0.0));
  EXPECT_EQ(Bits(Sin(-0.0)), Bits(-0.0));
  EXPECT_EQ(Cos(0.0), 1.0);
  EXPECT_EQ(Cos(-0.0), 1.0);
  EXPECT_EQ(Sin(5e-324), 5e-324);
  // The effect's angle with an offset of 0: cos 0 and sin 0 exactly.
  EXPECT_EQ(Cos((0.0 + 90.0) * 0.017453292519943295 - 1.5707963267948966), 1.0);
  EXPECT_EQ(Sin((0.0 + 90.0) * 0.017453292519943295 - 1.5707963267948966), 0.0);
  // sin of the double nearest pi is pi minus that double, 1.2246467991473532e-16.
  EXPECT_EQ(Sin(3.141592653589793), 1.2246467991473532e-16);
  EXPECT_EQ(Cos(3.141592653589793), -1.0);
}

// Each function remembers its last answer on the thread: an argument asked again, or
// another one with the same value but not the same bits (-0, a NaN of another payload),
// gets exactly what a thread asking it first gets.
TEST(Trig, RepeatedArgumentsGiveTheFirstAnswersBits) {
  auto nan_with = [](std::uint64_t payload) {
    const std::uint64_t bits = 0x7FF8000000000000u | payload;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  const double arguments[] = {0.5,         0.5,         -0.0,  0.0, -0.0, nan_with(1),
                              nan_with(2), nan_with(2), 1e300, 0.5, -0.5};
  for (double x : arguments) {
    std::uint64_t fresh_sin = 0, fresh_cos = 0;
    std::thread([&] {
      fresh_sin = Bits(Sin(x));
      fresh_cos = Bits(Cos(x));
    }).join();
    EXPECT_EQ(Bits(Sin(x)), fresh_sin) << "sin " << x;
    EXPECT_EQ(Bits(Cos(x)), fresh_cos) << "cos " << x;
  }
}

}  // namespace
}  // namespace minihost
