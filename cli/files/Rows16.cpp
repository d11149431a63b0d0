#include "cli/files/Rows16.h"

#include <cstring>

#include "cli/HostImage.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define WISPFIELD_ROWS16_SSE2 1
#else
#define WISPFIELD_ROWS16_SSE2 0
#endif
// GCC or Clang on x86-64: an AVX2 build beside the SSE2 one, chosen at run time.
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define WISPFIELD_ROWS16_AVX2 1
#else
#define WISPFIELD_ROWS16_AVX2 0
#endif

namespace wispfield::cli {

namespace {

// A record is red, green, blue, alpha; a host pixel alpha, red, green, blue: in 64-bit
// lanes (little-endian) one is the other rotated by a channel. The vector paths take the
// same steps on whole lanes: FileToHost16's (v + 1) >> 1 is an average with 0, and
// HostToFile16's clamp, doubling and less-one-above-16384 are a saturating subtraction,
// an addition and a shift (h + 16383) >> 15 that is 1 exactly above 16384 for h up to
// 32768.

// A record of kChannels channels; an RGB one's missing alpha is the file's full scale,
// which comes back.
template <int kChannels>
uint32_t ToHostPortable(const uint8_t* records, int width, PF_Pixel16* dst) {
  uint32_t lost = 0;
  for (int x = 0; x < width; ++x, records += 2 * kChannels) {
    uint16_t v[4] = {0, 0, 0, 65535};
    std::memcpy(v, records, 2 * kChannels);
    lost |= Lost16(v[0]) | Lost16(v[1]) | Lost16(v[2]) | Lost16(v[3]);
    dst[x] = {FileToHost16(v[3]), FileToHost16(v[0]), FileToHost16(v[1]), FileToHost16(v[2])};
  }
  return lost;
}

template <int kChannels>
void ToFilePortable(const PF_Pixel16* row, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 2 * kChannels) {
    const PF_Pixel16& p = row[x];
    const uint16_t v[4] = {HostToFile16(p.red), HostToFile16(p.green), HostToFile16(p.blue),
                           HostToFile16(p.alpha)};
    std::memcpy(dst, v, 2 * kChannels);
  }
}

template <int kChannels>
void ToFileKeptPortable(const PF_Pixel16* row, const uint8_t* kept, int width, uint8_t* dst) {
  for (int x = 0; x < width; ++x, dst += 2 * kChannels, kept += 2 * kChannels) {
    uint16_t k[4] = {0, 0, 0, 65535};
    std::memcpy(k, kept, 2 * kChannels);
    const PF_Pixel16& p = row[x];
    const bool same = p.alpha == FileToHost16(k[3]) && p.red == FileToHost16(k[0]) &&
                      p.green == FileToHost16(k[1]) && p.blue == FileToHost16(k[2]);
    if (same) {
      std::memcpy(dst, k, 2 * kChannels);
    } else {
      ToFilePortable<kChannels>(&p, 1, dst);
    }
  }
}

#if WISPFIELD_ROWS16_SSE2

// Two pixels a vector.
inline __m128i ToHostOrder(__m128i v) { return _mm_or_si128(_mm_slli_epi64(v, 16), _mm_srli_epi64(v, 48)); }
inline __m128i ToFileOrder(__m128i v) { return _mm_or_si128(_mm_srli_epi64(v, 16), _mm_slli_epi64(v, 48)); }

inline __m128i HostToFileSse2(__m128i h) {
  h = _mm_sub_epi16(h, _mm_subs_epu16(h, _mm_set1_epi16(static_cast<short>(32768))));
  const __m128i above = _mm_srli_epi16(_mm_add_epi16(h, _mm_set1_epi16(16383)), 15);
  return _mm_sub_epi16(_mm_add_epi16(h, h), above);
}

uint32_t ToHostSse2(const uint8_t* records, int width, PF_Pixel16* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i top = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i lost = zero;
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(records + 8 * static_cast<size_t>(x)));
    // All ones above 32768, where bit 0 is flipped (Lost16).
    const __m128i above = _mm_cmpgt_epi16(_mm_xor_si128(v, top), zero);
    lost = _mm_or_si128(lost, _mm_xor_si128(v, above));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), ToHostOrder(_mm_avg_epu16(v, zero)));
  }
  const uint32_t any = _mm_movemask_epi8(_mm_slli_epi16(lost, 15)) != 0 ? 1u : 0u;
  return any | ToHostPortable<4>(records + 8 * static_cast<size_t>(x), width - x, dst + x);
}

void ToFileSse2(const PF_Pixel16* row, int width, uint8_t* dst) {
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * static_cast<size_t>(x)),
                     ToFileOrder(HostToFileSse2(h)));
  }
  ToFilePortable<4>(row + x, width - x, dst + 8 * static_cast<size_t>(x));
}

void ToFileKeptSse2(const PF_Pixel16* row, const uint8_t* kept, int width, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  int x = 0;
  for (; x + 2 <= width; x += 2) {
    const size_t at = 8 * static_cast<size_t>(x);
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kept + at));
    const __m128i h = ToFileOrder(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
    // A pixel is the same where all four of its channels are: both halves of its lane.
    __m128i same = _mm_cmpeq_epi32(h, _mm_avg_epu16(k, zero));
    same = _mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128i out = _mm_or_si128(_mm_and_si128(same, k), _mm_andnot_si128(same, HostToFileSse2(h)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at), out);
  }
  const size_t at = 8 * static_cast<size_t>(x);
  ToFileKeptPortable<4>(row + x, kept + at, width - x, dst + at);
}

#endif

#if WISPFIELD_ROWS16_AVX2

// Four pixels a vector; the same steps as the SSE2 path's. Each function clears the
// upper halves of the registers before it leaves, which the compiler does not do here
// on its own: left in use, they slowed the SSE code run after them on the thread (the
// portable tail, the codecs) by 4 to 8 times in a loop of conversions.
[[gnu::target("avx2")]] inline __m256i ToHostOrderAvx2(__m256i v) {
  return _mm256_or_si256(_mm256_slli_epi64(v, 16), _mm256_srli_epi64(v, 48));
}
[[gnu::target("avx2")]] inline __m256i ToFileOrderAvx2(__m256i v) {
  return _mm256_or_si256(_mm256_srli_epi64(v, 16), _mm256_slli_epi64(v, 48));
}

[[gnu::target("avx2")]] inline __m256i HostToFileAvx2(__m256i h) {
  h = _mm256_min_epu16(h, _mm256_set1_epi16(static_cast<short>(32768)));
  const __m256i above = _mm256_srli_epi16(_mm256_add_epi16(h, _mm256_set1_epi16(16383)), 15);
  return _mm256_sub_epi16(_mm256_add_epi16(h, h), above);
}

// Four records of kChannels channels as red, green, blue, alpha, an RGB one's alpha the
// file's full scale; and back. RGB records are spread over their lanes, two in each, and
// packed again, with a byte shuffle. Their 16-byte loads and stores reach 4 bytes past
// the four records, so those loops stop a pixel short of the row's end.
template <int kChannels>
[[gnu::target("avx2")]] inline __m256i LoadAvx2(const uint8_t* at) {
  if constexpr (kChannels == 4) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  } else {
    const __m256i v =
        _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 12)), 1);
    const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1, 0, 1, 2, 3,
                                            4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1);
    return _mm256_or_si256(_mm256_shuffle_epi8(v, spread),
                           _mm256_set1_epi64x(static_cast<int64_t>(0xffff000000000000u)));
  }
}

template <int kChannels>
[[gnu::target("avx2")]] inline void StoreAvx2(uint8_t* at, __m256i v) {
  if constexpr (kChannels == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), v);
  } else {
    const __m256i pack = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1, 0, 1, 2, 3,
                                          4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    const __m256i packed = _mm256_shuffle_epi8(v, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm256_castsi256_si128(packed));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 12), _mm256_extracti128_si256(packed, 1));
  }
}

// The pixels a row needs for one more step of four.
constexpr int kAvx2Step(int channels) { return channels == 4 ? 4 : 5; }

template <int kChannels>
[[gnu::target("avx2")]] uint32_t ToHostAvx2(const uint8_t* records, int width, PF_Pixel16* dst) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi16(static_cast<short>(0x8000));
  __m256i lost = zero;
  int x = 0;
  for (; x + kAvx2Step(kChannels) <= width; x += 4) {
    const __m256i v = LoadAvx2<kChannels>(records + 2 * kChannels * static_cast<size_t>(x));
    const __m256i above = _mm256_cmpgt_epi16(_mm256_xor_si256(v, top), zero);
    lost = _mm256_or_si256(lost, _mm256_xor_si256(v, above));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), ToHostOrderAvx2(_mm256_avg_epu16(v, zero)));
  }
  const uint32_t any = _mm256_movemask_epi8(_mm256_slli_epi16(lost, 15)) != 0 ? 1u : 0u;
  _mm256_zeroupper();
  return any |
         ToHostPortable<kChannels>(records + 2 * kChannels * static_cast<size_t>(x), width - x, dst + x);
}

template <int kChannels>
[[gnu::target("avx2")]] void ToFileAvx2(const PF_Pixel16* row, int width, uint8_t* dst) {
  int x = 0;
  for (; x + kAvx2Step(kChannels) <= width; x += 4) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x));
    StoreAvx2<kChannels>(dst + 2 * kChannels * static_cast<size_t>(x), ToFileOrderAvx2(HostToFileAvx2(h)));
  }
  _mm256_zeroupper();
  ToFilePortable<kChannels>(row + x, width - x, dst + 2 * kChannels * static_cast<size_t>(x));
}

template <int kChannels>
[[gnu::target("avx2")]] void ToFileKeptAvx2(const PF_Pixel16* row, const uint8_t* kept, int width,
                                            uint8_t* dst) {
  const __m256i zero = _mm256_setzero_si256();
  int x = 0;
  for (; x + kAvx2Step(kChannels) <= width; x += 4) {
    const size_t at = 2 * kChannels * static_cast<size_t>(x);
    const __m256i k = LoadAvx2<kChannels>(kept + at);
    const __m256i h = ToFileOrderAvx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + x)));
    const __m256i same = _mm256_cmpeq_epi64(h, _mm256_avg_epu16(k, zero));
    StoreAvx2<kChannels>(dst + at, _mm256_blendv_epi8(HostToFileAvx2(h), k, same));
  }
  _mm256_zeroupper();
  const size_t at = 2 * kChannels * static_cast<size_t>(x);
  ToFileKeptPortable<kChannels>(row + x, kept + at, width - x, dst + at);
}

#endif

}  // namespace

bool RowPathAvailable(RowPath path) {
  switch (path) {
    case RowPath::kPortable:
      return true;
    case RowPath::kSse2:
      return WISPFIELD_ROWS16_SSE2 != 0;
    case RowPath::kAvx2:
#if WISPFIELD_ROWS16_AVX2
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

RowPath BestRowPath() {
  return RowPathAvailable(RowPath::kAvx2)   ? RowPath::kAvx2
         : RowPathAvailable(RowPath::kSse2) ? RowPath::kSse2
                                            : RowPath::kPortable;
}

Rows16Functions Rows16FunctionsFor(Records16 layout, RowPath path) {
  if (!RowPathAvailable(path)) path = RowPath::kPortable;
  const bool rgba = layout == Records16::kRgba;
  switch (path) {
    case RowPath::kPortable:
      break;
    case RowPath::kSse2:
#if WISPFIELD_ROWS16_SSE2
      if (rgba) return {ToHostSse2, ToFileSse2, ToFileKeptSse2};
#endif
      break;
    case RowPath::kAvx2:
#if WISPFIELD_ROWS16_AVX2
      if (rgba) return {ToHostAvx2<4>, ToFileAvx2<4>, ToFileKeptAvx2<4>};
      return {ToHostAvx2<3>, ToFileAvx2<3>, ToFileKeptAvx2<3>};
#else
      break;
#endif
  }
  if (rgba) return {ToHostPortable<4>, ToFilePortable<4>, ToFileKeptPortable<4>};
  return {ToHostPortable<3>, ToFilePortable<3>, ToFileKeptPortable<3>};
}

}  // namespace wispfield::cli
