#include "kernels/StreakSampler.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define WISPFIELD_SUMS_SSE2 1
#endif

#include "kernels/FixedPoint.h"
#include "kernels/PixelTraits.h"

// The lambdas of a loop's body inlined at each of their uses, as a function's body would
// be: out of line, they reached their captures through memory.
#if defined(__GNUC__)
#define WISPFIELD_ALWAYS_INLINE __attribute__((always_inline))
#else
#define WISPFIELD_ALWAYS_INLINE
#endif

namespace wispfield {

namespace {

// Points are sampled in blocks: first the host calls of a block, each into a slot of its
// own, then the block's sums, added in the same order as point by point. The host's
// function is opaque to the compiler, so with the sums live across the calls every
// sample stored and reloaded all four of them and read its pixel back straight after
// the host's narrower stores (a store-forwarding stall). Taking the calls apart from the
// sums took a Direction Center render from 2.93 to 1.90 s on one core (1920 x 1080, 72
// points a pixel, float), the sampler's own share from 23 % to 16 %. 64 slots are 1 KiB
// of stack at float.
constexpr A_long kBlock = 64;

// The sums take a block's samples kSumStep at a time, the last step padded with slots
// left clear. A clear slot is a transparent sample, which adds +0 to each sum: the sum
// itself to the bit, as no sum is ever -0 (they start at +0, and in round-to-nearest
// x + y is -0 only when both are). So the sums need no remainder, which took a branch
// into an unrolled loop for every block.
constexpr A_long kSumStep = 4;
static_assert(kBlock % kSumStep == 0);
constexpr A_long RoundUp(A_long n) { return (n + kSumStep - 1) & ~(kSumStep - 1); }

// An 8-bit streak of at most this many points sums whole numbers below 2^24 in every
// lane (258 x 255 x 255 at most), which single precision holds exactly: each of the
// float sums' additions is exact, so their order cannot change them, and integer lanes
// give the same sums to the bit. Added in float, each sample waited for the one before
// it (three or four cycles an addition); in integers an addition takes one, and the
// conversion is gone: a whole 8-bit render on one core (1920 x 1080, 100 px Direction
// Center) 0.62 -> 0.59 s.
constexpr A_long kWholePoints = 258;

// The host's function of the depth, read once per streak. Every slot is cleared before
// its call (a block's slots at once, ahead of its calls): a sample the host fails, and so
// never writes, counts as transparent rather than as whatever the slot held before.
template <typename Pixel>
class HostSamples {
 public:
  HostSamples(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float,
              const PF_SampPB* sampling)
      : sample_(PixelTraits<Pixel>::SampleFunction(in_data, sampling_float)),
        effect_ref_(in_data->effect_ref),
        sampling_(sampling) {}

  // False without a function (a float host without the sampling suite): then no point
  // gives anything, and every streak is empty.
  bool Available() const { return sample_ != nullptr; }

  // Clears the first n slots. One store a slot in the loop of calls took two
  // instructions, the zero made again after every call, which may change every vector
  // register.
  static void Clear(Pixel* slots, A_long n) {
#if WISPFIELD_SUMS_SSE2
    // 16 bytes a store, zero held in one register; the slots are 16-byte aligned and
    // whole 16 bytes of them. (Taken as a memset, a string store, it cost more than the
    // stores it saved: the empty asm keeps the compiler from seeing one.)
    static_assert(16 % sizeof(Pixel) == 0);
    auto* bytes = reinterpret_cast<__m128i*>(slots);
    const std::size_t stores = (static_cast<std::size_t>(n) * sizeof(Pixel) + 15) / 16;
    __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 4
    for (std::size_t i = 0; i < stores; ++i) {
#if defined(__GNUC__)
      asm("" : "+x"(zero));
#endif
      _mm_store_si128(bytes + i, zero);
    }
#else
    for (A_long i = 0; i < n; ++i) slots[i] = Pixel{};
#endif
  }

  // Samples into a slot that Clear has cleared.
  void Take(PF_Fixed x, PF_Fixed y, Pixel* slot) const { sample_(effect_ref_, x, y, sampling_, slot); }

 private:
  typename PixelTraits<Pixel>::SampleFunc sample_;
  PF_ProgPtr effect_ref_;
  const PF_SampPB* sampling_;
};

// The four float sums: alpha, and alpha x red, green and blue.
struct Sums {
  float a = 0.0f, r = 0.0f, g = 0.0f, b = 0.0f;
};

// Alpha over `alpha_divisor`, colour over the alpha sum. An alpha sum of exactly zero
// leaves the colour alone; one that is not a number goes on and spreads into the
// result, which is what a NaN in the source asks for.
template <typename Pixel>
void WriteAverage(const Sums& sums, float alpha_divisor, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  if (sums.a == 0.0f) {
    dest->alpha = 0;
    return;
  }
  dest->alpha = Traits::Store(sums.a / alpha_divisor);
  dest->red = Traits::Store(sums.r / sums.a);
  dest->green = Traits::Store(sums.g / sums.a);
  dest->blue = Traits::Store(sums.b / sums.a);
}

// What a sample adds to the sums. A plain streak adds alpha and alpha x each colour, as
// ToFloat and AlphaTimes give them; a fading one adds a = alpha x weight and each colour
// x a, unless a is 0 (a NaN counts).
#if WISPFIELD_SUMS_SSE2
// The sums side by side in one register, alpha first as in a pixel. Each lane does the
// scalar sums' operations, operands in the same order, each rounded once, so the results
// are the scalar's to the bit. Held as four floats, the sums were repacked into a
// register and out again around every sample: a whole Direction Fading run of the tool
// on one core (1920 x 1080, 20 px streaks) went from 0.67 to 0.58 s at 8 bits, 0.74 to
// 0.67 s at 16 and 0.67 to 0.61 s in float.
class RunningSums {
 public:
  template <typename Pixel>
  void AddAlphaWeighted(const Pixel& s) {
    Add(AlphaWeighted(s));
  }

  // What AddAlphaWeighted adds for a sample whose alpha is not 0 (a NaN counts), and
  // nothing for one whose alpha is 0, without a branch. At 8 and 16 bits such a sample's
  // terms are all +0, and a sum plus +0 is the sum itself (the sums start at +0 and can
  // never be -0: in round-to-nearest x + y is -0 only when both are -0). In float its
  // colour terms may not be 0 (0 x infinity), so they are masked to +0 first.
  template <typename Pixel>
  void AddIfOpaque(const Pixel& s) {
    Add(AlphaWeighted(s));
  }
  // (The broadcast as an integer shuffle leaves its source alone, and the mask of alpha 0
  // taken away by andnot overwrites only itself, so the zero stays in its register: 8
  // instructions a sample where the mask of alpha not 0 took 10.)
  void AddIfOpaque(const PF_PixelFloat& s) {
    const __m128 c = _mm_loadu_ps(&s.alpha);
    const __m128 alpha = _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castps_si128(c), _MM_SHUFFLE(0, 0, 0, 0)));
    const __m128 terms = _mm_move_ss(_mm_mul_ps(alpha, c), c);
    Add(_mm_andnot_ps(_mm_cmpeq_ps(alpha, _mm_setzero_ps()), terms));
  }

  // AddIfOpaque for two 8-bit samples in turn, the first added first. Their eight words
  // are weighted by one multiply: alpha x a channel is at most 255 x 255, below 2^16,
  // so the low words are the whole products.
  void AddTwoIfOpaque(const PF_Pixel8* two) {
    const __m128i products = AlphaProducts(two);
    Add(_mm_cvtepi32_ps(_mm_unpacklo_epi16(products, _mm_setzero_si128())));
    Add(_mm_cvtepi32_ps(_mm_unpackhi_epi16(products, _mm_setzero_si128())));
  }

  // AddIfOpaque for two 16-bit samples in turn, the first added first: the eight words
  // of both weighted by one pair of multiplies, as AlphaWeighted does for one.
  void AddTwoIfOpaque(const PF_Pixel16* two) {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(two));
    const __m128i factor = AlphaFactors(words);
    const __m128i low = _mm_mullo_epi16(words, factor);
    const __m128i high = _mm_mulhi_epu16(words, factor);
    Add(_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, high)));
    Add(_mm_cvtepi32_ps(_mm_unpackhi_epi16(low, high)));
  }

  // Sums that are whole numbers in integer lanes (WholeSums8).
  RunningSums() = default;
  explicit RunningSums(__m128i whole) : sums_(_mm_cvtepi32_ps(whole)) {}

  // Alpha, and alpha x each colour, of two 8-bit pixels as eight words.
  static __m128i AlphaProducts(const PF_Pixel8* two) {
    const __m128i words =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(two)), _mm_setzero_si128());
    return _mm_mullo_epi16(words, AlphaFactors(words));
  }

  // (1, alpha, alpha, alpha) for each of two pixels held as eight words.
  static __m128i AlphaFactors(__m128i words) {
    const __m128i alphas =
        _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, _MM_SHUFFLE(0, 0, 0, 0)), _MM_SHUFFLE(0, 0, 0, 0));
    return _mm_or_si128(_mm_and_si128(alphas, _mm_set_epi16(-1, -1, -1, 0, -1, -1, -1, 0)),
                        _mm_set_epi16(0, 0, 0, 1, 0, 0, 0, 1));
  }

  template <typename Pixel>
  void AddFaded(const Pixel& s, float weight) {
    // Channels x (weight, a, a, a): lane 0 is alpha x weight, which is a itself.
    const __m128 c = Channels(s);
    const float a = _mm_cvtss_f32(c) * weight;
    if (a != 0.0f) Add(_mm_mul_ps(c, _mm_set_ps(a, a, a, weight)));
  }

  // WriteAverage's result in one division of the four lanes, (alpha, red, green, blue)
  // over (alpha_divisor, alpha, alpha, alpha), each quotient the scalar one. Truncating
  // lanes give 0x80000000 for a NaN or a value outside 32 bits, which is what
  // TruncateToInt32 gives; the channels keep the low bits, as the narrowing casts do.
  template <typename Pixel>
  void Average(float alpha_divisor, Pixel* dest) const {
    const float a = _mm_cvtss_f32(sums_);
    if (a == 0.0f) {
      dest->alpha = 0;
      return;
    }
    Store(_mm_div_ps(sums_, _mm_move_ss(_mm_set1_ps(a), _mm_set_ss(alpha_divisor))), dest);
  }

 private:
  // The four channels of an integer pixel as 16-bit words, alpha first.
  static __m128i Words(const PF_Pixel8& p) {
    std::uint32_t bits;
    std::memcpy(&bits, &p, sizeof bits);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), _mm_setzero_si128());
  }
  static __m128i Words(const PF_Pixel16& p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)); }

  // The four channels as floats: what ToFloat gives each of them.
  template <typename Pixel>
  static __m128 Channels(const Pixel& p) {
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(Words(p), _mm_setzero_si128()));
  }
  static __m128 Channels(const PF_PixelFloat& p) { return _mm_loadu_ps(&p.alpha); }

  // Alpha, and alpha x each colour: for 8 and 16 bits the 32-bit integer products of
  // the words by (1, alpha, alpha, alpha), low and high halves, wrapped to a signed
  // integer and converted, as WrapMul and the cast do; for float alpha x colour.
  template <typename Pixel>
  static __m128 AlphaWeighted(const Pixel& p) {
    const __m128i words = Words(p);
    const __m128i factor = _mm_insert_epi16(_mm_shufflelo_epi16(words, _MM_SHUFFLE(0, 0, 0, 0)), 1, 0);
    const __m128i low = _mm_mullo_epi16(words, factor);
    const __m128i high = _mm_mulhi_epu16(words, factor);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(low, high));
  }
  static __m128 AlphaWeighted(const PF_Pixel8& p) {
    const __m128i words = Words(p);
    const __m128i factor = _mm_insert_epi16(_mm_shufflelo_epi16(words, _MM_SHUFFLE(0, 0, 0, 0)), 1, 0);
    return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_mullo_epi16(words, factor), _mm_setzero_si128()));
  }
  static __m128 AlphaWeighted(const PF_PixelFloat& p) {
    const __m128 c = _mm_loadu_ps(&p.alpha);
    return _mm_move_ss(_mm_mul_ps(_mm_set1_ps(p.alpha), c), c);
  }

  void Add(__m128 v) { sums_ = _mm_add_ps(sums_, v); }

  static void Store(__m128 q, PF_PixelFloat* dest) { _mm_storeu_ps(&dest->alpha, q); }
  static void Store(__m128 q, PF_Pixel8* dest) {
    const __m128i bytes = _mm_and_si128(_mm_cvttps_epi32(q), _mm_set1_epi32(0xFF));
    const __m128i words = _mm_packs_epi32(bytes, bytes);
    const int bits = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(dest, &bits, sizeof *dest);
  }
  static void Store(__m128 q, PF_Pixel16* dest) {
    // The low 16 bits of each lane, sign-extended, then packed back without saturating.
    const __m128i low = _mm_srai_epi32(_mm_slli_epi32(_mm_cvttps_epi32(q), 16), 16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), _mm_packs_epi32(low, low));
  }

  __m128 sums_ = _mm_setzero_ps();
};

// The sums of an 8-bit streak of at most kWholePoints points in integer lanes.
class WholeSums8 {
 public:
  void AddTwo(const PF_Pixel8* two) {
    const __m128i products = RunningSums::AlphaProducts(two);
    sums_ = _mm_add_epi32(sums_, _mm_unpacklo_epi16(products, _mm_setzero_si128()));
    sums_ = _mm_add_epi32(sums_, _mm_unpackhi_epi16(products, _mm_setzero_si128()));
  }
  RunningSums Total() const { return RunningSums(sums_); }

 private:
  __m128i sums_ = _mm_setzero_si128();
};
#else
class RunningSums {
 public:
  template <typename Pixel>
  void AddAlphaWeighted(const Pixel& s) {
    using Traits = PixelTraits<Pixel>;
    sums_.a += Traits::ToFloat(s.alpha);
    sums_.r += Traits::AlphaTimes(s.alpha, s.red);
    sums_.g += Traits::AlphaTimes(s.alpha, s.green);
    sums_.b += Traits::AlphaTimes(s.alpha, s.blue);
  }

  template <typename Pixel>
  void AddIfOpaque(const Pixel& s) {
    // `!= 0` is also true for a float alpha that is not a number, which must count.
    if (s.alpha != 0) AddAlphaWeighted(s);
  }

  template <typename Pixel>
  void AddTwoIfOpaque(const Pixel* two) {
    AddIfOpaque(two[0]);
    AddIfOpaque(two[1]);
  }

  RunningSums() = default;
  explicit RunningSums(const Sums& whole) : sums_(whole) {}

  template <typename Pixel>
  void AddFaded(const Pixel& s, float weight) {
    using Traits = PixelTraits<Pixel>;
    const float a = Traits::ToFloat(s.alpha) * weight;
    if (a != 0.0f) {
      sums_.a += a;
      sums_.r += Traits::ToFloat(s.red) * a;
      sums_.g += Traits::ToFloat(s.green) * a;
      sums_.b += Traits::ToFloat(s.blue) * a;
    }
  }

  template <typename Pixel>
  void Average(float alpha_divisor, Pixel* dest) const {
    WriteAverage(sums_, alpha_divisor, dest);
  }

 private:
  Sums sums_;
};

class WholeSums8 {
 public:
  void AddTwo(const PF_Pixel8* two) {
    Add(two[0]);
    Add(two[1]);
  }
  void Add(const PF_Pixel8& one) {
    a_ += one.alpha;
    r_ += std::uint32_t{one.alpha} * one.red;
    g_ += std::uint32_t{one.alpha} * one.green;
    b_ += std::uint32_t{one.alpha} * one.blue;
  }
  RunningSums Total() const {
    return RunningSums(
        Sums{static_cast<float>(a_), static_cast<float>(r_), static_cast<float>(g_), static_cast<float>(b_)});
  }

 private:
  std::uint32_t a_ = 0, r_ = 0, g_ = 0, b_ = 0;
};
#endif

}  // namespace

template <typename Pixel>
void StreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float, A_long count,
                   const FixedPair* start, const FixedPair* step, const PF_SampPB* sampling, Pixel* dest) {
  const HostSamples<Pixel> host(in_data, sampling_float, sampling);
  if (!host.Available()) {
    dest->alpha = 0;
    return;
  }
  const PF_Fixed max_x = WrapSub(IntToFixed(sampling->src->width), 0x10000);
  const PF_Fixed max_y = WrapSub(IntToFixed(sampling->src->height), 0x10000);
  const FixedPair d = *step;

  RunningSums sums;
  // With both limits at 0 or more, 0 <= x <= max_x is one unsigned comparison; with
  // either below 0 no point lies on the source, and the streak is empty.
  if (max_x >= 0 && max_y >= 0 && count > 0) {
    const std::uint32_t last_x = static_cast<std::uint32_t>(max_x);
    const std::uint32_t last_y = static_cast<std::uint32_t>(max_y);
    alignas(16) Pixel taken[kBlock];
    WholeSums8 whole_sums;
    const bool whole = std::is_same_v<Pixel, PF_Pixel8> && count <= kWholePoints;
    PF_Fixed x = start->x;
    PF_Fixed y = start->y;
    // Most streaks lie on the source from end to end: then no point needs the test.
    // That holds when the first point and the last, reckoned in 64 bits, are inside:
    // the last one's 64-bit value within 32 bits means no addition between wraps, and
    // the points between the two ends of a segment lie in any box holding both.
    const std::int64_t end_x = std::int64_t{x} + std::int64_t{count - 1} * d.x;
    const std::int64_t end_y = std::int64_t{y} + std::int64_t{count - 1} * d.y;
    const bool all_inside = static_cast<std::uint32_t>(x) <= last_x &&
                            static_cast<std::uint32_t>(y) <= last_y && end_x >= 0 && end_x <= max_x &&
                            end_y >= 0 && end_y <= max_y;
    // The calls of `block` points from (x, y) on, into slots cleared first; gives the
    // end of the slots taken.
    auto take = [&](A_long block) WISPFIELD_ALWAYS_INLINE {
      host.Clear(taken, RoundUp(block));
      Pixel* slot = taken;
      if (all_inside) {
#pragma GCC unroll 4
        for (Pixel* const end = taken + block; slot != end; ++slot) {
          host.Take(x, y, slot);
          x = WrapAdd(x, d.x);
          y = WrapAdd(y, d.y);
        }
      } else {
        for (A_long i = block; i > 0; --i) {
          if (static_cast<std::uint32_t>(x) <= last_x && static_cast<std::uint32_t>(y) <= last_y)
            host.Take(x, y, slot++);
          x = WrapAdd(x, d.x);
          y = WrapAdd(y, d.y);
        }
      }
      return slot;
    };
    // The sums of the slots up to `slot`, run on to the next multiple of kSumStep over
    // slots left clear.
    auto add = [&](const Pixel* slot) WISPFIELD_ALWAYS_INLINE {
      const Pixel* const sums_end = taken + RoundUp(static_cast<A_long>(slot - taken));
      if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
        for (const Pixel* s = taken; s != sums_end; s += 4) {
          sums.AddIfOpaque(s[0]);
          sums.AddIfOpaque(s[1]);
          sums.AddIfOpaque(s[2]);
          sums.AddIfOpaque(s[3]);
        }
      } else {
        if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
          if (whole) {
            for (const Pixel* s = taken; s != sums_end; s += 4) {
              whole_sums.AddTwo(s);
              whole_sums.AddTwo(s + 2);
            }
            return;
          }
        }
        for (const Pixel* s = taken; s != sums_end; s += 4) {
          sums.AddTwoIfOpaque(s);
          sums.AddTwoIfOpaque(s + 2);
        }
      }
    };
    if (count <= kBlock) {
      // One block, as most streaks are: no sum is held across the calls.
      add(take(count));
    } else {
      for (A_long left = count; left > 0; left -= kBlock) add(take(left < kBlock ? left : kBlock));
    }
    if (whole) sums = whole_sums.Total();
  }
  // count <= 0 leaves the alpha sum at 0 and so the empty result.
  sums.Average(static_cast<float>(count), dest);
}

template <typename Pixel>
void FadingStreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float,
                         A_long full_count, A_long count, const FixedPair* start, const FixedPair* step,
                         const PF_SampPB* sampling, Pixel* dest) {
  const HostSamples<Pixel> host(in_data, sampling_float, sampling);
  if (!host.Available()) {
    dest->alpha = 0;
    return;
  }
  // N + (N - 1) + ... + 1: the weights of the whole streak, also when it is cut short.
  const float divisor = static_cast<float>(WrapMul(WrapAdd(full_count, 1), full_count)) * 0.5f;
  float weight = static_cast<float>(full_count);
  const FixedPair d = *step;

  RunningSums sums;
  alignas(16) Pixel taken[kBlock];  // Clear stores 16 aligned bytes at a time
  PF_Fixed x = start->x;
  PF_Fixed y = start->y;
  for (A_long left = count; left > 0; left -= kBlock) {
    const A_long block = left < kBlock ? left : kBlock;
    host.Clear(taken, block);
    for (A_long i = 0; i < block; ++i) {
      host.Take(x, y, &taken[i]);
      x = WrapAdd(x, d.x);
      y = WrapAdd(y, d.y);
    }
    for (A_long i = 0; i < block; ++i) {
      sums.AddFaded(taken[i], weight);
      weight -= 1.0f;
    }
  }
  sums.Average(divisor, dest);
}

#define WISPFIELD_INSTANTIATE_SAMPLERS(Pixel)                                                               \
  template void StreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long,               \
                                     const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);         \
  template void FadingStreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long, A_long, \
                                           const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_INSTANTIATE_SAMPLERS)
#undef WISPFIELD_INSTANTIATE_SAMPLERS

}  // namespace wispfield
