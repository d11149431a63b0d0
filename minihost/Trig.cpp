// Cosine and sine in plain double arithmetic: the argument is reduced to r in
// [-pi/4, pi/4] plus a quadrant, r is carried as a double-double (hi + lo), and the
// Taylor polynomials of sin and cos are evaluated on it. Only additions, multiplications
// and comparisons are used, each rounded once (contraction is off throughout the build),
// so every IEEE double machine gives the same bits.
#include "minihost/Trig.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace minihost {

namespace {

// Derived by tools/trig_constants.py from pi by Machin's formula in exact integers.
// floor(2/pi * 2^1280), most significant word first.
constexpr std::uint32_t kTwoOverPi[40] = {
    0xA2F9836E, 0x4E441529, 0xFC2757D1, 0xF534DDC0, 0xDB629599, 0x3C439041, 0xFE5163AB, 0xDEBBC561,
    0xB7246E3A, 0x424DD2E0, 0x06492EEA, 0x09D1921C, 0xFE1DEB1C, 0xB129A73E, 0xE88235F5, 0x2EBB4484,
    0xE99C7026, 0xB45F7E41, 0x3991D639, 0x835339F4, 0x9C845F8B, 0xBDF9283B, 0x1FF897FF, 0xDE05980F,
    0xEF2F118B, 0x5A0A6D1F, 0x6D367ECF, 0x27CB09B7, 0x4F463F66, 0x9E5FEA2D, 0x7527BAC7, 0xEBE5F17B,
    0x3D0739F7, 0x8A5292EA, 0x6BFB5FB1, 0x1F8D5D08, 0x56033046, 0xFC7B6BAB, 0xF0CFBC20, 0x9AF4361D,
};
// pi/2 in three parts: 33 significant bits, 33 more, then 53 rounded. A multiple k of
// either of the first two is exact for k < 2^20.
constexpr double kPio2_1 = 0x1.921fb54400000p+0;
constexpr double kPio2_2 = 0x1.0b4611a600000p-34;
constexpr double kPio2_3 = 0x1.3198a2e037073p-69;
// pi/2 as a double-double, for turning a reduced fraction of a quadrant into radians.
constexpr double kPio2Hi = 0x1.921fb54442d18p+0;
constexpr double kPio2Lo = 0x1.1a62633145c07p-54;
constexpr double kTwoOverPiD = 0x1.45f306dc9c883p-1;
constexpr double kPio4 = 0x1.921fb54442d18p-1;
// Below 2^19 pi the quadrant number k stays under 2^20 and the three-part reduction holds.
constexpr double kCodyWaiteLimit = 0x1.921fb54442d18p+20;

// Taylor coefficients: sin r = r + r^3 (S1 + r^2 (S2 + ...)), up to r^17, and
// cos r = 1 - r^2 / 2 + r^4 (C1 + r^2 (C2 + ...)), up to r^18. On |r| <= pi/4 the first
// omitted terms are below 2^-60 of the result. Every factorial here is exact in double,
// so each coefficient is the correctly rounded 1/n!.
constexpr double S1 = -1.0 / 6.0;
constexpr double S2 = 1.0 / 120.0;
constexpr double S3 = -1.0 / 5040.0;
constexpr double S4 = 1.0 / 362880.0;
constexpr double S5 = -1.0 / 39916800.0;
constexpr double S6 = 1.0 / 6227020800.0;
constexpr double S7 = -1.0 / 1307674368000.0;
constexpr double S8 = 1.0 / 355687428096000.0;
constexpr double C1 = 1.0 / 24.0;
constexpr double C2 = -1.0 / 720.0;
constexpr double C3 = 1.0 / 40320.0;
constexpr double C4 = -1.0 / 3628800.0;
constexpr double C5 = 1.0 / 479001600.0;
constexpr double C6 = -1.0 / 87178291200.0;
constexpr double C7 = 1.0 / 20922789888000.0;
constexpr double C8 = -1.0 / 6402373705728000.0;

// s + e == a + b exactly.
inline void TwoSum(double a, double b, double* s, double* e) {
  *s = a + b;
  const double bb = *s - a;
  *e = (a - (*s - bb)) + (b - bb);
}

// The same for |a| >= |b|.
inline void FastTwoSum(double a, double b, double* s, double* e) {
  *s = a + b;
  *e = b - (*s - a);
}

// p + e == a * b exactly (Dekker's splitting; |a|, |b| far from overflow).
inline void TwoProduct(double a, double b, double* p, double* e) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  *p = a * b;
  const double ta = kSplit * a, tb = kSplit * b;
  const double ah = ta - (ta - a), al = a - ah;
  const double bh = tb - (tb - b), bl = b - bh;
  *e = ((ah * bh - *p) + ah * bl + al * bh) + al * bl;
}

struct Reduced {
  unsigned quadrant;  // the argument is quadrant * pi/2 + (hi + lo), modulo 2 pi
  double hi, lo;
};

// Moderate arguments: k = nearest integer to ax * 2/pi, then ax - k pi/2 with pi/2 in
// three parts. ax - k P1 is exact (k P1 is exact and within a factor two of ax), k P2 is
// exact, and the two subtractions that follow are kept exactly as a double-double.
Reduced ReduceModerate(double ax) {
  constexpr double kRound = 0x1.8p52;  // adding and subtracting it rounds to an integer
  const double k = (ax * kTwoOverPiD + kRound) - kRound;
  const double t = ax - k * kPio2_1;
  double s, e1, hi, e2;
  TwoSum(t, -(k * kPio2_2), &s, &e1);
  TwoSum(s, -(k * kPio2_3), &hi, &e2);
  Reduced r;
  FastTwoSum(hi, e1 + e2, &r.hi, &r.lo);
  r.quadrant = static_cast<unsigned>(static_cast<std::int64_t>(k)) & 3u;
  return r;
}

// Huge arguments: ax = m 2^exp with m a 53-bit integer, and ax 2/pi modulo 4 is m times
// the bits of 2/pi from weight 2^-(exp - 1) on (earlier bits give multiples of 4), taken
// 256 bits at a time; every bit of the fraction that matters is then exact.
Reduced ReduceHuge(double ax) {
  std::uint64_t bits;
  std::memcpy(&bits, &ax, sizeof bits);
  const int exp = static_cast<int>(bits >> 52) - 1075;
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);

  // The window: fraction bits s .. s + 255 of 2/pi, little-endian 32-bit words.
  const int s = exp - 1 > 1 ? exp - 1 : 1;
  std::uint32_t window[8];
  for (int i = 0; i < 8; ++i) {
    const int pos = s - 1 + 32 * (7 - i);  // offset from the table's first bit
    const int word = pos / 32, shift = pos % 32;
    std::uint32_t w = kTwoOverPi[word] << shift;
    if (shift) w |= kTwoOverPi[word + 1] >> (32 - shift);
    window[i] = w;
  }

  // product = m * window, ten 32-bit words, little-endian.
  std::uint32_t product[10] = {};
  const std::uint64_t mw[2] = {m & 0xFFFFFFFFu, m >> 32};
  for (int j = 0; j < 2; ++j) {
    std::uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
      const std::uint64_t t = mw[j] * window[i] + product[i + j] + carry;
      product[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    for (int i = 8 + j; carry && i < 10; ++i) {
      const std::uint64_t t = std::uint64_t{product[i]} + carry;
      product[i] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // The product's binary point lies `point` bits above its lowest bit.
  const int point = s + 255 - exp;
  auto bits_at = [&](int low) {  // the 64 bits from bit `low` up
    std::uint64_t v = 0;
    for (int b = 63; b >= 0; --b) {
      const int p = low + b;
      v = (v << 1) | (p < 320 ? (product[p / 32] >> (p % 32)) & 1u : 0u);
    }
    return v;
  };
  unsigned quadrant = static_cast<unsigned>(bits_at(point) & 3u);
  std::uint64_t f[3] = {bits_at(point - 64), bits_at(point - 128), bits_at(point - 192)};
  bool negative = false;
  if (f[0] >> 63) {
    // Fraction at or above one half: take the distance to the next quadrant instead.
    negative = true;
    quadrant = (quadrant + 1) & 3u;
    f[2] = ~f[2] + 1;
    f[1] = ~f[1] + (f[2] == 0 ? 1 : 0);
    f[0] = ~f[0] + ((f[2] == 0 && f[1] == 0) ? 1 : 0);
  }
  // Normalise so that the leading one is bit 63 of f[0]; the fraction is f 2^-(192 + lead).
  int lead = 0;
  while (f[0] == 0 && lead < 128) {
    f[0] = f[1];
    f[1] = f[2];
    f[2] = 0;
    lead += 64;
  }
  Reduced r{quadrant, 0.0, 0.0};
  if (f[0] == 0) return r;  // cannot happen for a double, whose distance to k pi/2 is large
  const int z = __builtin_clzll(f[0]);
  if (z) {
    f[0] = (f[0] << z) | (f[1] >> (64 - z));
    f[1] = (f[1] << z) | (f[2] >> (64 - z));
  }
  lead += z;
  const double top = std::ldexp(static_cast<double>(f[0] >> 11), -53 - lead);
  const double rest = std::ldexp(static_cast<double>(((f[0] & 0x7FF) << 53) | (f[1] >> 11)), -53 - 64 - lead);
  double p, e;
  TwoProduct(top, kPio2Hi, &p, &e);
  e += top * kPio2Lo + rest * kPio2Hi;
  FastTwoSum(p, e, &r.hi, &r.lo);
  if (negative) {
    r.hi = -r.hi;
    r.lo = -r.lo;
  }
  return r;
}

Reduced Reduce(double ax) {
  if (ax <= kPio4) return Reduced{0, ax, 0.0};
  if (ax < kCodyWaiteLimit) return ReduceModerate(ax);
  return ReduceHuge(ax);
}

// sin(x + y) for |x| <= pi/4 and |y| at most half an ulp of x: sin x + y cos x, with
// cos x ~ 1 - x^2 / 2 as far as y needs it.
double SinKernel(double x, double y) {
  const double z = x * x;
  const double v = z * x;
  const double poly = S2 + z * (S3 + z * (S4 + z * (S5 + z * (S6 + z * (S7 + z * S8)))));
  return x + (v * (S1 + z * poly) + (y - 0.5 * z * y));
}

// cos(x + y): 1 - x^2 / 2 is formed as w plus its exact rounding error, so the large
// first step loses nothing; cos(x + y) ~ cos x - x y.
double CosKernel(double x, double y) {
  const double z = x * x;
  const double poly = C1 + z * (C2 + z * (C3 + z * (C4 + z * (C5 + z * (C6 + z * (C7 + z * C8))))));
  const double tail = z * z * poly;
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + (tail - x * y));
}

// The last argument and result of each function on this thread. Neighbouring pixels
// often ask for the same angle (a flat stretch of the map, or a map that does not turn
// the streaks at all), and the answer is then the one already computed: bit for bit the
// same, since it is a function of the argument's bits alone. One entry costs a compare
// on a miss.
struct Remembered {
  std::uint64_t argument = 0;
  double result = 0.0;
  bool valid = false;
};
constinit thread_local Remembered t_last_sin;
constinit thread_local Remembered t_last_cos;

std::uint64_t BitsOf(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double ComputeSin(double x) {
  if (!std::isfinite(x)) return x - x;  // NaN stays NaN; an infinity becomes NaN
  const double ax = std::fabs(x);
  if (ax < 0x1p-26) return x;  // x^3 / 6 is below half an ulp; keeps the sign of zero
  const Reduced r = Reduce(ax);
  double result = 0.0;
  switch (r.quadrant) {
    case 0:
      result = SinKernel(r.hi, r.lo);
      break;
    case 1:
      result = CosKernel(r.hi, r.lo);
      break;
    case 2:
      result = -SinKernel(r.hi, r.lo);
      break;
    default:
      result = -CosKernel(r.hi, r.lo);
      break;
  }
  return x < 0 ? -result : result;
}

double ComputeCos(double x) {
  if (!std::isfinite(x)) return x - x;
  const double ax = std::fabs(x);
  if (ax < 0x1p-27) return 1.0;  // x^2 / 2 is below half an ulp of 1
  const Reduced r = Reduce(ax);
  switch (r.quadrant) {
    case 0:
      return CosKernel(r.hi, r.lo);
    case 1:
      return -SinKernel(r.hi, r.lo);
    case 2:
      return -CosKernel(r.hi, r.lo);
    default:
      return SinKernel(r.hi, r.lo);
  }
}

}  // namespace

double Sin(double x) {
  Remembered& last = t_last_sin;
  const std::uint64_t bits = BitsOf(x);
  if (!last.valid || last.argument != bits) last = Remembered{bits, ComputeSin(x), true};
  return last.result;
}

double Cos(double x) {
  Remembered& last = t_last_cos;
  const std::uint64_t bits = BitsOf(x);
  if (!last.valid || last.argument != bits) last = Remembered{bits, ComputeCos(x), true};
  return last.result;
}

}  // namespace minihost
