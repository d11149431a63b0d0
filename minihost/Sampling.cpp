#include "minihost/Sampling.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
// GCC or Clang on x86-64: an AVX2 build of the interior beside the portable one.
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define MINIHOST_AVX2_PATH 1
#else
#define MINIHOST_AVX2_PATH 0
#endif

#include "minihost/Internal.h"

namespace minihost {

namespace {

#if defined(__GNUC__)
#define MINIHOST_INLINE [[gnu::always_inline]] inline
#else
#define MINIHOST_INLINE inline
#endif

template <typename Pixel>
const Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
  return reinterpret_cast<const Pixel*>(static_cast<const std::uint8_t*>(world.data) +
                                        static_cast<std::ptrdiff_t>(y) * world.rowbytes) +
         x;
}

bool Inside(const PF_EffectWorld& world, A_long x, A_long y) {
  return world.data != nullptr && x >= 0 && y >= 0 && x < world.width && y < world.height;
}

// (ix, iy) and its right and lower neighbours all lie inside, for the ix and iy of a
// 16.16 point (at most 32767, so ix + 1 cannot overflow), as the compiler takes it best.
MINIHOST_INLINE bool AllFourInside(const PF_EffectWorld& world, A_long ix, A_long iy) {
  return world.data != nullptr && (ix | iy) >= 0 && ix + 1 < world.width && iy + 1 < world.height;
}

// PixelAt for a pixel that AllFourInside has found inside: ix and iy are at least 0, so
// they are widened as unsigned, with no sign to extend.
template <typename Pixel>
MINIHOST_INLINE const Pixel* InteriorPixel(const PF_EffectWorld& src, A_long ix, A_long iy) {
  return reinterpret_cast<const Pixel*>(static_cast<const std::uint8_t*>(src.data) +
                                        std::ptrdiff_t{static_cast<std::uint32_t>(iy)} * src.rowbytes) +
         static_cast<std::uint32_t>(ix);
}

// A point between pixels whose four neighbours all lie inside: the rows of (ix, iy) and
// (ix, iy + 1), and the fractions. The interior's fast paths start from this; a whole
// pixel or a point at the edge goes the general way.
template <typename Pixel>
struct Interior {
  const Pixel* row0;
  const Pixel* row1;
  std::uint32_t fx, fy;
};

template <typename Pixel>
MINIHOST_INLINE bool InteriorAt(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, Interior<Pixel>* at) {
  const A_long ix = x >> 16;
  const A_long iy = y >> 16;
  at->fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  at->fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  if ((at->fx | at->fy) == 0 || !AllFourInside(src, ix, iy)) return false;
  at->row0 = InteriorPixel<Pixel>(src, ix, iy);
  at->row1 = reinterpret_cast<const Pixel*>(reinterpret_cast<const std::uint8_t*>(at->row0) + src.rowbytes);
  return true;
}

// The integer rule's sums: each channel weighted in 64 bits, then + 2^31 and >> 32.
template <typename Pixel>
struct WeightedSum {
  std::uint64_t a = 0, r = 0, g = 0, b = 0;
  MINIHOST_INLINE void Add(const Pixel& p, std::uint64_t w) {
    a += w * p.alpha;
    r += w * p.red;
    g += w * p.green;
    b += w * p.blue;
  }
  MINIHOST_INLINE void Store(Pixel* out) const {
    using Channel = decltype(out->alpha);
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 31;
    out->alpha = static_cast<Channel>((a + kHalf) >> 32);
    out->red = static_cast<Channel>((r + kHalf) >> 32);
    out->green = static_cast<Channel>((g + kHalf) >> 32);
    out->blue = static_cast<Channel>((b + kHalf) >> 32);
  }
};

// The integer rule's weights over 2^32 of (ix, iy), (ix + 1, iy), (ix, iy + 1), (ix + 1, iy + 1).
MINIHOST_INLINE void IntegerWeights(std::uint64_t fx, std::uint64_t fy, std::uint64_t weight[4]) {
  const std::uint64_t gx = 65536 - fx;
  const std::uint64_t gy = 65536 - fy;
  weight[0] = gx * gy;
  weight[1] = fx * gy;
  weight[2] = gx * fy;
  weight[3] = fx * fy;
}

// 8 and 16 bits: weighted sums in 64-bit integers. The four weights add up to 2^32, so the
// sum of a channel stays below 2^48 and the rounding constant cannot overflow. (In
// scalar code the separable form, h = 65536 c0 + fx (c1 - c0) per row, then
// 65536 h0 + fy (h1 - h0), gives the same integers with 12 multiplications instead of 20,
// but chains three of them per channel: 8-bit samples went from 70 to 54 million a
// second on one core.)
template <typename Pixel>
void SumNeighbours(const PF_EffectWorld& src, A_long ix, A_long iy, const std::uint64_t weight[4],
                   Pixel* out) {
  WeightedSum<Pixel> sum;
  // A neighbour outside the world, or of weight 0, is not read.
  const A_long nx[4] = {ix, ix + 1, ix, ix + 1};
  const A_long ny[4] = {iy, iy, iy + 1, iy + 1};
  for (int i = 0; i < 4; ++i)
    if (weight[i] != 0 && Inside(src, nx[i], ny[i])) sum.Add(*PixelAt<Pixel>(src, nx[i], ny[i]), weight[i]);
  sum.Store(out);
}

#if defined(__SSE2__) || defined(_M_X64)
// Four 32-bit channels, each within its depth's range, back into a pixel. The packs
// saturate as signed numbers, so 16-bit channels (up to 65535) are moved down by 32768
// on the way and back up after.
inline void Narrow(__m128i argb, PF_Pixel8* out) {
  const __m128i words = _mm_packs_epi32(argb, argb);
  const int bits = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
  std::memcpy(out, &bits, sizeof *out);
}
inline void Narrow(__m128i argb, PF_Pixel16* out) {
  const __m128i shifted = _mm_packs_epi32(_mm_sub_epi32(argb, _mm_set1_epi32(32768)), argb);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_xor_si128(shifted, _mm_set1_epi16(-32768)));
}

// 16 bits, the same integers in two passes. Across: h = gx c0 + fx c1 per row, with
// gx = 65536 - fx, is 65536 c0 - fx c0 + fx c1, each term formed exactly in 32-bit lanes
// (fx c from pmullw's low and pmulhuw's high words) and h itself below 2^32, so its
// wrapping sum is exact. Down: gy h0 + fy h1, below 2^48, in 64-bit products (pmuludq),
// alpha and green in the even lanes, red and blue in the odd. 4 of those and 4 16-bit
// multiplies, about 40 operations, where weighting every neighbour took 8 pmuludq and 4
// scalar multiplies in about 60: a sample alone 9.0 -> 7.9 ns, a Natural render on one
// core (100 px streaks) about a tenth quicker, 20 px Direction Center within the noise.
MINIHOST_INLINE void SumInterior(const PF_Pixel16* row0, const PF_Pixel16* row1, std::uint32_t fx,
                                 std::uint32_t fy, PF_Pixel16* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i by_fx = _mm_set1_epi16(static_cast<short>(fx));
  // One row's h for the four channels: c0 then c1 are the row's two pixels, side by side.
  auto across = [&](const PF_Pixel16* row) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i low = _mm_mullo_epi16(c, by_fx);
    const __m128i high = _mm_mulhi_epu16(c, by_fx);
    const __m128i fx_c0 = _mm_unpacklo_epi16(low, high);
    const __m128i fx_c1 = _mm_unpackhi_epi16(low, high);
    return _mm_add_epi32(_mm_sub_epi32(_mm_unpacklo_epi16(zero, c), fx_c0), fx_c1);
  };
  const __m128i h0 = across(row0);
  const __m128i h1 = across(row1);
  const __m128i by_gy = _mm_set1_epi32(static_cast<int>(65536u - fy));
  const __m128i by_fy = _mm_set1_epi32(static_cast<int>(fy));
  const __m128i half = _mm_set1_epi64x(std::int64_t{1} << 31);
  const __m128i even = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(h0, by_gy), _mm_mul_epu32(h1, by_fy)), half);
  const __m128i odd = _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(h0, 32), by_gy),
                                                  _mm_mul_epu32(_mm_srli_epi64(h1, 32), by_fy)),
                                    half);
  // Each result is its lane's high half: alpha, red, green, blue.
  const __m128i argb =
      _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, _mm_set_epi32(-1, 0, -1, 0)));
  Narrow(argb, out);
}

// 8 bits, the same integers in 16-bit lanes. Writing gx = 65536 - fx and gy = 65536 - fy,
// the sum is gy h0 + fy h1 with h = gx c0 + fx c1 = 65536 c0 + fx (c1 - c0) per row, below
// 2^24. Taking d = h1 - h0 as dh 65536 + dl (dh its arithmetic high half, dl its low
// half, as its two 16-bit words already are), (sum + 2^31) >> 32 is
// (h0 + 2^15 + fy dh + floor(fy dl / 65536)) >> 16 exactly: the part of fy d below 65536
// never carries into the result. Each product then fits a 16-bit multiply: fx and fy,
// up to 65535, go in as (w - 32768) beside a second factor 16384 against the doubled
// other operand (pmaddwd adds the pair), and fy dl is pmulhuw's high half. 4 multiplies
// and about 40 operations against 8 and about 60 with every neighbour weighted in 64-bit
// lanes: a whole render on one core (1920 x 1080, 100 px streaks) went from 2.27 to
// 1.84 s for Natural and 1.89 to 1.61 s for Direction Center. With 16-bit channels (up
// to 65535) neither c1 - c0 nor h fits these lanes; they take the two passes above.
MINIHOST_INLINE void SumInterior(const PF_Pixel8* row0, const PF_Pixel8* row1, std::uint32_t fx,
                                 std::uint32_t fy, PF_Pixel8* out) {
  const __m128i zero = _mm_setzero_si128();
  // Words: c00 then c10 (row 0), c01 then c11 (row 1), four channels each.
  const __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0)), zero);
  const __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row1)), zero);
  const __m128i left = _mm_unpacklo_epi64(top, bottom);   // c00, c01
  const __m128i right = _mm_unpackhi_epi64(top, bottom);  // c10, c11
  const __m128i d = _mm_sub_epi16(right, left);           // c1 - c0, within +-255
  const __m128i d2 = _mm_add_epi16(d, d);
  const __m128i by_fx = _mm_set1_epi32(static_cast<int>((16384u << 16) | ((fx - 32768u) & 0xFFFFu)));
  const __m128i fx_d0 = _mm_madd_epi16(_mm_unpacklo_epi16(d, d2), by_fx);  // fx (c10 - c00)
  const __m128i fx_d1 = _mm_madd_epi16(_mm_unpackhi_epi16(d, d2), by_fx);  // fx (c11 - c01)
  // 65536 c0 + 2^15: the channel in the high word, 0x8000 in the low.
  const __m128i half = _mm_set1_epi16(static_cast<short>(0x8000));
  const __m128i h0 = _mm_add_epi32(_mm_unpacklo_epi16(half, left), fx_d0);  // + 2^15
  const __m128i h1 = _mm_add_epi32(_mm_unpackhi_epi16(half, left), fx_d1);  // + 2^15
  const __m128i dh_dl = _mm_sub_epi32(h1, h0);
  const __m128i fy_dl = _mm_mulhi_epu16(dh_dl, _mm_set1_epi32(static_cast<int>(fy)));
  const __m128i fy_dh =
      _mm_add_epi32(_mm_madd_epi16(dh_dl, _mm_set1_epi32(static_cast<int>((fy - 32768u) << 16))),
                    _mm_slli_epi32(_mm_srai_epi32(dh_dl, 16), 15));
  Narrow(_mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(h0, fy_dh), fy_dl), 16), out);
}
#else
template <typename Pixel>
MINIHOST_INLINE void SumInterior(const Pixel* row0, const Pixel* row1, std::uint32_t fx, std::uint32_t fy,
                                 Pixel* out) {
  std::uint64_t weight[4];
  IntegerWeights(fx, fy, weight);
  WeightedSum<Pixel> sum;
  sum.Add(row0[0], weight[0]);
  sum.Add(row0[1], weight[1]);
  sum.Add(row1[0], weight[2]);
  sum.Add(row1[1], weight[3]);
  sum.Store(out);
}
#endif

template <typename Pixel>
MINIHOST_INLINE void SampleInteger(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, Pixel* out) {
  const A_long ix = x >> 16;  // arithmetic: a point left of the world has a negative column
  const A_long iy = y >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const std::uint32_t fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  if (fx == 0 && fy == 0) {
    // Only (ix, iy) has weight, 2^32: (2^32 c + 2^31) >> 32 is c, the pixel itself.
    *out = Inside(src, ix, iy) ? *PixelAt<Pixel>(src, ix, iy) : Pixel{};
    return;
  }
  if (AllFourInside(src, ix, iy)) {
    // Reading a neighbour of weight 0 here cannot change the sum, and its memory is the
    // world's, so the interior needs no weight tests.
    const Pixel* row0 = PixelAt<Pixel>(src, ix, iy);
    const Pixel* row1 =
        reinterpret_cast<const Pixel*>(reinterpret_cast<const std::uint8_t*>(row0) + src.rowbytes);
    SumInterior(row0, row1, fx, fy, out);
  } else {
    std::uint64_t weight[4];
    IntegerWeights(fx, fy, weight);
    SumNeighbours(src, ix, iy, weight, out);
  }
}

// Float: (p00 vx + p10 wx) vy + (p01 vx + p11 wx) wy per channel, the four channels of a
// pixel side by side in one SSE register where there is one. Each lane does the
// scalar's operations in the scalar's order, each rounded once to single precision, so
// the results are the scalar's to the bit. With the rule inlined into the host function
// this took a float Direction Center render on one core (1920 x 1080, 72 points a pixel)
// from 1.90 to 1.54 s.
#if defined(__SSE2__) || defined(_M_X64)
MINIHOST_INLINE void MixLanes(__m128 p00, __m128 p10, __m128 p01, __m128 p11, float wx, float wy,
                              PF_PixelFloat* out) {
  const __m128 mvx = _mm_set1_ps(1.0f - wx), mwx = _mm_set1_ps(wx);
  const __m128 mvy = _mm_set1_ps(1.0f - wy), mwy = _mm_set1_ps(wy);
  const __m128 top = _mm_add_ps(_mm_mul_ps(p00, mvx), _mm_mul_ps(p10, mwx));
  const __m128 bottom = _mm_add_ps(_mm_mul_ps(p01, mvx), _mm_mul_ps(p11, mwx));
  _mm_storeu_ps(&out->alpha, _mm_add_ps(_mm_mul_ps(top, mvy), _mm_mul_ps(bottom, mwy)));
}

// The same from the 16-bit fractions. All four weights come from one vector of integers,
// (65536 - fx, fx, 65536 - fy, fy), times 2^-16: each is exact in single precision (at
// most 17 significant bits, a power-of-two scale), so 1 - wx computed in float is the
// same number as (65536 - fx) 2^-16, bit for bit. The integers take four operations from
// (fx, fx, fy, fy): the complement of the even lanes, ~f = -f - 1, plus 65537. Each
// weight is then spread over the channels by one integer shuffle.
MINIHOST_INLINE void MixLanes(__m128 p00, __m128 p10, __m128 p01, __m128 p11, std::uint32_t fx,
                              std::uint32_t fy, PF_PixelFloat* out) {
  const __m128i pair =
      _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(fx)), _mm_cvtsi32_si128(static_cast<int>(fy)));
  const __m128i doubled = _mm_shuffle_epi32(pair, _MM_SHUFFLE(1, 1, 0, 0));  // fx, fx, fy, fy
  const __m128i fractions =
      _mm_add_epi32(_mm_xor_si128(doubled, _mm_set_epi32(0, -1, 0, -1)), _mm_set_epi32(0, 65537, 0, 65537));
  const __m128i weights =
      _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(fractions), _mm_set1_ps(1.0f / 65536.0f)));
  const __m128 mvx = _mm_castsi128_ps(_mm_shuffle_epi32(weights, 0x00));
  const __m128 mwx = _mm_castsi128_ps(_mm_shuffle_epi32(weights, 0x55));
  const __m128 mvy = _mm_castsi128_ps(_mm_shuffle_epi32(weights, 0xAA));
  const __m128 mwy = _mm_castsi128_ps(_mm_shuffle_epi32(weights, 0xFF));
  const __m128 top = _mm_add_ps(_mm_mul_ps(p00, mvx), _mm_mul_ps(p10, mwx));
  const __m128 bottom = _mm_add_ps(_mm_mul_ps(p01, mvx), _mm_mul_ps(p11, mwx));
  _mm_storeu_ps(&out->alpha, _mm_add_ps(_mm_mul_ps(top, mvy), _mm_mul_ps(bottom, mwy)));
}
#endif

MINIHOST_INLINE void MixFloat(const PF_PixelFloat& p00, const PF_PixelFloat& p10, const PF_PixelFloat& p01,
                              const PF_PixelFloat& p11, float wx, float wy, PF_PixelFloat* out) {
#if defined(__SSE2__) || defined(_M_X64)
  MixLanes(_mm_loadu_ps(&p00.alpha), _mm_loadu_ps(&p10.alpha), _mm_loadu_ps(&p01.alpha),
           _mm_loadu_ps(&p11.alpha), wx, wy, out);
#else
  const float vx = 1.0f - wx;
  const float vy = 1.0f - wy;
  auto mix = [&](float c00, float c10, float c01, float c11) {
    return (c00 * vx + c10 * wx) * vy + (c01 * vx + c11 * wx) * wy;
  };
  out->alpha = mix(p00.alpha, p10.alpha, p01.alpha, p11.alpha);
  out->red = mix(p00.red, p10.red, p01.red, p11.red);
  out->green = mix(p00.green, p10.green, p01.green, p11.green);
  out->blue = mix(p00.blue, p10.blue, p01.blue, p11.blue);
#endif
}

// Everything but the interior, out of line so that the interior's path keeps to the
// caller-saved registers.
#if defined(__GNUC__)
[[gnu::noinline]]
#endif
void SampleFloatEdge(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  const A_long ix = x >> 16;
  const A_long iy = y >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const std::uint32_t fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  const float wx = static_cast<float>(fx) * (1.0f / 65536.0f);
  const float wy = static_cast<float>(fy) * (1.0f / 65536.0f);
  if (fx == 0 && fy == 0) {
    // Only (ix, iy) has weight: the pixel itself, bit for bit (also -0 and NaN payloads).
    *out = Inside(src, ix, iy) ? *PixelAt<PF_PixelFloat>(src, ix, iy) : PF_PixelFloat{0, 0, 0, 0};
    return;
  }
  // A neighbour of weight 0 is not read: a NaN or infinity there must not leak in
  // through 0 x NaN.
  const PF_PixelFloat zero{0, 0, 0, 0};
  PF_PixelFloat p00 = zero, p10 = zero, p01 = zero, p11 = zero;
  if (Inside(src, ix, iy)) p00 = *PixelAt<PF_PixelFloat>(src, ix, iy);
  if (fx != 0 && Inside(src, ix + 1, iy)) p10 = *PixelAt<PF_PixelFloat>(src, ix + 1, iy);
  if (fy != 0 && Inside(src, ix, iy + 1)) p01 = *PixelAt<PF_PixelFloat>(src, ix, iy + 1);
  if (fx != 0 && fy != 0 && Inside(src, ix + 1, iy + 1)) p11 = *PixelAt<PF_PixelFloat>(src, ix + 1, iy + 1);
  MixFloat(p00, p10, p01, p11, wx, wy, out);
}

MINIHOST_INLINE void SampleFloat(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  if (Interior<PF_PixelFloat> at; InteriorAt(src, x, y, &at)) {
    const PF_PixelFloat* row0 = at.row0;
    const PF_PixelFloat* row1 = at.row1;
    const std::uint32_t fx = at.fx, fy = at.fy;
    if (fx != 0 && fy != 0) {
#if defined(__SSE2__) || defined(_M_X64)
      MixLanes(_mm_loadu_ps(&row0[0].alpha), _mm_loadu_ps(&row0[1].alpha), _mm_loadu_ps(&row1[0].alpha),
               _mm_loadu_ps(&row1[1].alpha), fx, fy, out);
#else
      // Weights over 65536, exact in single precision (a power-of-two scale).
      MixFloat(row0[0], row0[1], row1[0], row1[1], static_cast<float>(fx) * (1.0f / 65536.0f),
               static_cast<float>(fy) * (1.0f / 65536.0f), out);
#endif
    } else {
      // A streak along a column samples at fx 0 throughout (along a row, fy 0): still
      // the interior, with the neighbours of weight 0 not read.
#if defined(__SSE2__) || defined(_M_X64)
      const __m128 zero = _mm_setzero_ps();
      MixLanes(_mm_loadu_ps(&row0[0].alpha), fx != 0 ? _mm_loadu_ps(&row0[1].alpha) : zero,
               fy != 0 ? _mm_loadu_ps(&row1[0].alpha) : zero, zero, fx, fy, out);
#else
      const PF_PixelFloat zero{0, 0, 0, 0};
      MixFloat(row0[0], fx != 0 ? row0[1] : zero, fy != 0 ? row1[0] : zero, zero,
               static_cast<float>(fx) * (1.0f / 65536.0f), static_cast<float>(fy) * (1.0f / 65536.0f), out);
#endif
    }
    return;
  }
  SampleFloatEdge(src, x, y, out);
}

MINIHOST_INLINE void Bilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel8* out) {
  SampleInteger(src, x, y, out);
}
MINIHOST_INLINE void Bilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel16* out) {
  SampleInteger(src, x, y, out);
}
MINIHOST_INLINE void Bilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  SampleFloat(src, x, y, out);
}

// A sample for the host's count (Host::SampleCount), in the builds that keep it.
template <bool kCounted>
MINIHOST_INLINE void CountSample() {
  if constexpr (kCounted) ++detail::t_samples;
}

// The host functions: the rule inlined into each, so a sample costs one call.
template <typename Pixel, bool kCounted = true>
MINIHOST_INLINE PF_Err HostSample(const PF_SampPB* params, PF_Fixed x, PF_Fixed y, Pixel* out) {
  if (params == nullptr || params->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  CountSample<kCounted>();
  Bilinear(*params->src, x, y, out);
  return PF_Err_NONE;
}

#if MINIHOST_AVX2_PATH
// The same rule for processors with AVX2, chosen once when a host is made. Only the
// interior's arithmetic differs, and only in how the lanes are laid out: every product,
// sum and rounding is the portable path's, so the bits are too. Points at an edge, and
// in float on a whole pixel, take the portable code, out of line.

// The portable path for what the interior does not take, out of line: inlined, its
// registers gave the AVX2 functions a stack frame of their own on every sample.
template <typename Pixel>
[[gnu::noinline]] PF_Err SampleIntegerRest(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, Pixel* out) {
  SampleInteger(src, x, y, out);
  return PF_Err_NONE;
}

// Across, for words c whose 128-bit halves each hold four left-hand channels c0 and then
// the four right-hand ones c1: 65536 c0 + 2^15 - fx c0 + fx c1 in 32-bit lanes, the 2^15
// being the rounding's 2^31 carried in (gy 2^15 + fy 2^15 is 2^31). fx c is below 2^32:
// its low and high words.
[[gnu::target("avx2")]] MINIHOST_INLINE __m256i AcrossAvx2(__m256i c, std::uint32_t fx) {
  const __m256i by_fx = _mm256_set1_epi16(static_cast<short>(fx));
  const __m256i low = _mm256_mullo_epi16(c, by_fx);
  const __m256i high = _mm256_mulhi_epu16(c, by_fx);
  const __m256i fx_c0 = _mm256_unpacklo_epi16(low, high);
  const __m256i fx_c1 = _mm256_unpackhi_epi16(low, high);
  // 65536 c0 + 2^15: the channel in the high word, 0x8000 in the low. (The words the
  // unpack does not take make the constant one the compiler loads: given as 2^15
  // throughout, it was built in three instructions.)
  const __m256i halves = _mm256_setr_epi16(-32768, -32768, -32768, -32768, 0, 0, 0, 0, -32768, -32768, -32768,
                                           -32768, 0, 0, 0, 0);
  return _mm256_add_epi32(_mm256_sub_epi32(_mm256_unpacklo_epi16(halves, c), fx_c0), fx_c1);
}

// 16 bits: both rows in one register. Across, h = 65536 c0 - fx c0 + fx c1 for the two
// rows at once (half the 16-bit multiplies and unpacks); down, gy h0 and fy h1 as 64-bit
// products in the two halves, added across them. The rounding's 2^31 rides in as 2^15
// beside each 65536 c0, as gy 2^15 + fy 2^15 is 2^31 (h + 2^15 stays below 2^32, and the
// sums below 2^48): five instructions fewer than adding it to both sums. The four
// channels (each at most 65535) go back with one unsigned pack.
[[gnu::target("avx2")]] MINIHOST_INLINE PF_Err SumInteriorAvx2(const PF_Pixel16* row0, const PF_Pixel16* row1,
                                                               std::uint32_t fx, std::uint32_t fy,
                                                               PF_Pixel16* out) {
  const __m256i c =
      _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0))),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1)), 1);
  const __m256i h = AcrossAvx2(c, fx);  // row 0 in the low half, row 1 in the high
  // gy four times, then fy four times (the products take the even lanes): ~fy + 65537
  // is 65536 - fy.
  const __m256i by_gy_fy = _mm256_add_epi32(_mm256_xor_si256(_mm256_set1_epi32(static_cast<int>(fy)),
                                                             _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0)),
                                            _mm256_setr_epi32(65537, 65537, 65537, 65537, 0, 0, 0, 0));
  const __m256i even = _mm256_mul_epu32(h, by_gy_fy);                        // alpha, green
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(h, 32), by_gy_fy);  // red, blue
  const __m128i even_sum = _mm_add_epi64(_mm256_castsi256_si128(even), _mm256_extracti128_si256(even, 1));
  const __m128i odd_sum = _mm_add_epi64(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
  // Each result is its lane's high half: alpha, red, green, blue.
  const __m128i argb = _mm_blend_epi32(_mm_srli_epi64(even_sum, 32), odd_sum, 0b1010);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi32(argb, argb));
  return PF_Err_NONE;
}

// 8 bits: across as in the 16-bit path, on the channels widened to words, and down in
// the form the bytes allow. With h + 2^15 for each row (the rounding's 2^31 rides in as
// 2^15 beside each 65536 c0, as gy 2^15 + fy 2^15 is 2^31), the sum plus 2^31 is
// 65536 (h0 + 2^15) + fy (h1 - h0): h1 - h0 is within +-2^24, so one signed 32 x 32-bit
// multiply gives fy (h1 - h0), and the total, at least 0 and below 2^40, holds the
// result in its high half. For that the bytes are first put in the order where each
// 64-bit lane of h holds one channel's two rows. About 26 vector operations where the
// portable path's 16-bit lanes take about 50 (the host function 87 -> 61 instructions a
// sample). A whole render on one core (1920 x 1080, 100 px
// streaks, with the streak sampler's 8-bit sums below) went from 0.70 to 0.57 s for
// Direction Center and from 0.93 to 0.75 s for Natural.
[[gnu::target("avx2")]] MINIHOST_INLINE PF_Err SumInteriorAvx2(const PF_Pixel8* row0, const PF_Pixel8* row1,
                                                               std::uint32_t fx, std::uint32_t fy,
                                                               PF_Pixel8* out) {
  // Bytes c00, c10 (row 0) then c01, c11 (row 1), four channels each.
  const __m128i bytes =
      _mm_castpd_si128(_mm_loadh_pd(_mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row0))),
                                    reinterpret_cast<const double*>(row1)));
  // Words, each half its left pixels then its right: (c00, c01) of alpha, of red, then
  // (c10, c11) of alpha, of red; green and blue likewise in the high half.
  const __m256i c = _mm256_cvtepu8_epi16(
      _mm_shuffle_epi8(bytes, _mm_setr_epi8(0, 8, 1, 9, 4, 12, 5, 13, 2, 10, 3, 11, 6, 14, 7, 15)));
  // h + 2^15: row 0 then row 1 of alpha, of red, of green, of blue.
  const __m256i h = AcrossAvx2(c, fx);
  // Each 64-bit lane: 65536 (h0 + 2^15) + fy (h1 - h0), from the low halves.
  const __m256i fy_d = _mm256_mul_epi32(_mm256_sub_epi32(_mm256_srli_epi64(h, 32), h),
                                        _mm256_set1_epi32(static_cast<int>(fy)));
  // (The multiply reads only the even 32-bit words of its 65536s; the odd ones differ so that
  // the compiler loads the constant rather than building it.)
  const __m256i sums =
      _mm256_add_epi64(_mm256_mul_epu32(h, _mm256_setr_epi32(65536, 0, 65536, 1, 65536, 2, 65536, 3)), fy_d);
  // The high halves: alpha, red in the low half of the register, green, blue in the high.
  const __m256i high_bytes = _mm256_shuffle_epi8(
      sums, _mm256_setr_epi8(4, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 4, 12, -1,
                             -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const int pixel = _mm_cvtsi128_si32(
      _mm_or_si128(_mm256_castsi256_si128(high_bytes), _mm256_extracti128_si256(high_bytes, 1)));
  std::memcpy(out, &pixel, sizeof *out);
  return PF_Err_NONE;
}

// The integer depths' entry point. A whole pixel inside takes the interior too: its
// neighbours of weight 0 are the world's memory and add 0, and (2^32 c + 2^31) >> 32 is c.
template <typename Pixel, bool kCounted>
[[gnu::target("avx2")]] PF_Err SubpixelSampleIntegerAvx2(PF_ProgPtr, PF_Fixed x, PF_Fixed y,
                                                         const PF_SampPB* params, Pixel* out) {
  if (params == nullptr || params->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  CountSample<kCounted>();
  const PF_EffectWorld& src = *params->src;
  const A_long ix = x >> 16;
  const A_long iy = y >> 16;
  if (AllFourInside(src, ix, iy)) {
    const Pixel* row0 = InteriorPixel<Pixel>(src, ix, iy);
    const Pixel* row1 =
        reinterpret_cast<const Pixel*>(reinterpret_cast<const std::uint8_t*>(row0) + src.rowbytes);
    return SumInteriorAvx2(row0, row1, static_cast<std::uint32_t>(x) & 0xFFFFu,
                           static_cast<std::uint32_t>(y) & 0xFFFFu, out);
  }
  return SampleIntegerRest(src, x, y, out);
}

// (65536 - f) four times, then f four times, over 2^16: exact, as in MixLanes. The
// complement is ~f + 65537.
[[gnu::target("avx2")]] MINIHOST_INLINE __m256 WeightPairAvx2(std::uint32_t f) {
  const __m256i spread = _mm256_set1_epi32(static_cast<int>(f));
  const __m256i fractions =
      _mm256_add_epi32(_mm256_xor_si256(spread, _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0)),
                       _mm256_setr_epi32(65537, 65537, 65537, 65537, 0, 0, 0, 0));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(fractions), _mm256_set1_ps(1.0f / 65536.0f));
}

// The weights of a point off the whole columns and rows, from its 16.16 coordinates:
// (1 - wx, 1 - wy) twice, then (wx, wy) twice, wx being fx over 2^16. Both steps are
// exact in single precision (fx has at most 16 significant bits; 1 - wx is a multiple of
// 2^-16 between 0 and 1), so these are MixLanes' weights to the bit, from both
// coordinates at once: 9 instructions where the two WeightPairAvx2 took 15.
[[gnu::target("avx2")]] MINIHOST_INLINE __m256 WeightsAvx2(PF_Fixed x, PF_Fixed y) {
  // (The fractions are cut out before the broadcast, where the mask is not uniform and so
  // a constant in memory: given for all eight lanes, it was built in three instructions.)
  const __m128i fractions =
      _mm_and_si128(_mm_insert_epi32(_mm_cvtsi32_si128(x), y, 1), _mm_setr_epi32(0xFFFF, 0xFFFF, 0, 0));
  const __m256 f = _mm256_cvtepi32_ps(_mm256_broadcastq_epi64(fractions));
  constexpr float kStep = 1.0f / 65536.0f;
  return _mm256_add_ps(
      _mm256_mul_ps(f, _mm256_setr_ps(-kStep, -kStep, -kStep, -kStep, kStep, kStep, kStep, kStep)),
      _mm256_setr_ps(1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f));
}

// Float: the two neighbours of a row side by side in one register, each row times
// (1 - wx, wx); the rows' halves added crosswise give (top, bottom), times (1 - wy, wy),
// and the halves of that added give the result. The operations are the portable path's:
// p00 (1 - wx) + p10 wx per row, then top (1 - wy) + bottom wy, each rounded once. On a
// whole column (fx 0) or row (fy 0) the neighbours of weight 0 must add +0, as the
// portable path's zeros do, and not 0 x NaN: those points take MixOnRowAvx2 and
// MixOnColumnAvx2.
[[gnu::target("avx2")]] MINIHOST_INLINE PF_Err MixInteriorAvx2(const PF_PixelFloat* row0,
                                                               const PF_PixelFloat* row1, PF_Fixed x,
                                                               PF_Fixed y, PF_PixelFloat* out) {
  const __m256 weights = WeightsAvx2(x, y);
  const __m256 by_x = _mm256_permute_ps(weights, 0x00);                      // 1 - wx four times, then wx
  const __m256 by_y = _mm256_permute_ps(weights, 0x55);                      // 1 - wy, then wy
  const __m256 top = _mm256_mul_ps(_mm256_loadu_ps(&row0->alpha), by_x);     // p00 vx, p10 wx
  const __m256 bottom = _mm256_mul_ps(_mm256_loadu_ps(&row1->alpha), by_x);  // p01 vx, p11 wx
  const __m256 rows =
      _mm256_add_ps(_mm256_permute2f128_ps(top, bottom, 0x20), _mm256_permute2f128_ps(top, bottom, 0x31));
  const __m256 down = _mm256_mul_ps(rows, by_y);
  _mm_storeu_ps(&out->alpha, _mm_add_ps(_mm256_castps256_ps128(down), _mm256_extractf128_ps(down, 1)));
  return PF_Err_NONE;
}

// On a whole row (fy 0) or column (fx 0) the portable path mixes zeros for the
// neighbours of weight 0: along a row p00 vx + p10 wx, then that times 1 plus 0 x 0;
// along a column p00 x 1 + 0 x 0 and p01 x 1 + 0 x 0, then those times (vy, wy). The
// same operations here, with 1 and +0 for the weights and products that are 1 and
// +0 there: a streak along a row or column samples nothing else.
[[gnu::target("avx2")]] MINIHOST_INLINE PF_Err MixOnRowAvx2(const PF_PixelFloat* row0, std::uint32_t fx,
                                                            PF_PixelFloat* out) {
  const __m256 top = _mm256_mul_ps(_mm256_loadu_ps(&row0->alpha), WeightPairAvx2(fx));  // p00 vx, p10 wx
  const __m128 mixed = _mm_add_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
  _mm_storeu_ps(&out->alpha, _mm_add_ps(_mm_mul_ps(mixed, _mm_set1_ps(1.0f)), _mm_setzero_ps()));
  return PF_Err_NONE;
}
[[gnu::target("avx2")]] MINIHOST_INLINE PF_Err MixOnColumnAvx2(const PF_PixelFloat* row0,
                                                               const PF_PixelFloat* row1, std::uint32_t fy,
                                                               PF_PixelFloat* out) {
  const __m256 column = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(&row0->alpha)),
                                             _mm_loadu_ps(&row1->alpha), 1);  // p00, p01
  const __m256 rows = _mm256_add_ps(_mm256_mul_ps(column, _mm256_set1_ps(1.0f)), _mm256_setzero_ps());
  const __m256 down = _mm256_mul_ps(rows, WeightPairAvx2(fy));
  _mm_storeu_ps(&out->alpha, _mm_add_ps(_mm256_castps256_ps128(down), _mm256_extractf128_ps(down, 1)));
  return PF_Err_NONE;
}

// Float points on a whole column or row, and at the edges, out of line.
[[gnu::target("avx2")]] [[gnu::noinline]] PF_Err SampleFloatAvx2Rest(const PF_EffectWorld& src, PF_Fixed x,
                                                                     PF_Fixed y, PF_PixelFloat* out) {
  if (Interior<PF_PixelFloat> at; InteriorAt(src, x, y, &at)) {
    if (at.fx != 0 && at.fy != 0) return MixInteriorAvx2(at.row0, at.row1, x, y, out);
    if (at.fy == 0) return MixOnRowAvx2(at.row0, at.fx, out);
    return MixOnColumnAvx2(at.row0, at.row1, at.fy, out);
  }
  SampleFloatEdge(src, x, y, out);
  return PF_Err_NONE;
}

template <bool kCounted>
[[gnu::target("avx2")]] PF_Err SubpixelSampleFloatAvx2(PF_ProgPtr, PF_Fixed x, PF_Fixed y,
                                                       const PF_SampPB* params, PF_PixelFloat* out) {
  if (params == nullptr || params->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  CountSample<kCounted>();
  const PF_EffectWorld& src = *params->src;
  // Most points of a streak lie between four pixels inside, neither fraction 0.
  const A_long ix = x >> 16;
  const A_long iy = y >> 16;
  if ((x & 0xFFFF) != 0 && (y & 0xFFFF) != 0 && AllFourInside(src, ix, iy)) {
    const PF_PixelFloat* row0 = InteriorPixel<PF_PixelFloat>(src, ix, iy);
    const PF_PixelFloat* row1 =
        reinterpret_cast<const PF_PixelFloat*>(reinterpret_cast<const std::uint8_t*>(row0) + src.rowbytes);
    return MixInteriorAvx2(row0, row1, x, y, out);
  }
  return SampleFloatAvx2Rest(src, x, y, out);
}
#endif

}  // namespace

bool SamplerPathAvailable(SamplerPath path) {
  switch (path) {
    case SamplerPath::kPortable:
      return true;
    case SamplerPath::kAvx2:
#if MINIHOST_AVX2_PATH
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

SamplerPath BestSamplerPath() {
  return SamplerPathAvailable(SamplerPath::kAvx2) ? SamplerPath::kAvx2 : SamplerPath::kPortable;
}

namespace {

template <bool kCounted>
SamplerFunctions SamplerFunctionsCounted(SamplerPath path) {
  SamplerFunctions functions{
      [](PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel8* out) {
        return HostSample<PF_Pixel8, kCounted>(params, x, y, out);
      },
      [](PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* out) {
        return HostSample<PF_Pixel16, kCounted>(params, x, y, out);
      },
      [](PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* out) {
        return HostSample<PF_PixelFloat, kCounted>(params, x, y, out);
      }};
#if MINIHOST_AVX2_PATH
  if (path == SamplerPath::kAvx2 && SamplerPathAvailable(path)) {
    functions.sample8 = SubpixelSampleIntegerAvx2<PF_Pixel8, kCounted>;
    functions.sample16 = SubpixelSampleIntegerAvx2<PF_Pixel16, kCounted>;
    functions.sample_float = SubpixelSampleFloatAvx2<kCounted>;
  }
#else
  (void)path;
#endif
  return functions;
}

}  // namespace

SamplerFunctions SamplerFunctionsFor(SamplerPath path, bool counted) {
  return counted ? SamplerFunctionsCounted<true>(path) : SamplerFunctionsCounted<false>(path);
}

void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel8* out) {
  Bilinear(src, x, y, out);
}
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel16* out) {
  Bilinear(src, x, y, out);
}
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  Bilinear(src, x, y, out);
}

PF_Err SubpixelSample8(PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel8* out) {
  return HostSample(params, x, y, out);
}
PF_Err SubpixelSample16(PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_Pixel16* out) {
  return HostSample(params, x, y, out);
}
PF_Err SubpixelSampleFloat(PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* out) {
  return HostSample(params, x, y, out);
}

PF_Err NearestSampleFloat(PF_ProgPtr, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, PF_PixelFloat* out) {
  if (params == nullptr || params->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  ++detail::t_samples;
  const A_long ix = static_cast<A_long>((static_cast<std::int64_t>(x) + 0x8000) >> 16);
  const A_long iy = static_cast<A_long>((static_cast<std::int64_t>(y) + 0x8000) >> 16);
  *out = Inside(*params->src, ix, iy) ? *PixelAt<PF_PixelFloat>(*params->src, ix, iy)
                                      : PF_PixelFloat{0, 0, 0, 0};
  return PF_Err_NONE;
}

}  // namespace minihost
