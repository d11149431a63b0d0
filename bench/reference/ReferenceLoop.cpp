// The ceiling for a streak render's sampling: the centred streak average of the
// Direction Center type over an in-memory frame, written as one tight loop with the
// host's bilinear rule inlined: no callbacks, no host, no per-pixel angle, one thread.
// samples_per_second is the number of sub-pixel samples this loop takes per second on
// one core, which no implementation of the same work is likely to beat by much;
// wispfield_bench reports our host's samples per second inside real renders beside it.
//
//   wispfield_reference_bench --benchmark_filter=float
//
// The arithmetic is the host's and the sampler's (16.16 points, the same limits, alpha
// weighting, float sums), so the work per sample is the same; only the calls are gone.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kAngle = 30.0 * 3.14159265358979323846 / 180.0;

template <typename T>
struct Pixel {
  T alpha, red, green, blue;
};

// Channels in 0..1 at the depth's scale: 255, 32768 or 1.
template <typename T>
constexpr float kFull = 1.0f;
template <>
constexpr float kFull<std::uint8_t> = 255.0f;
template <>
constexpr float kFull<std::uint16_t> = 32768.0f;

template <typename T>
T FromUnit(float v) {
  if constexpr (sizeof(T) == 4) {
    return v;
  } else {
    return static_cast<T>(v * kFull<T> + 0.5f);
  }
}

// Opaque, smooth waves: every sample is of an opaque pixel, as in the render benchmark.
template <typename T>
std::vector<Pixel<T>> MakeFrame() {
  std::vector<Pixel<T>> frame(static_cast<std::size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const float u = static_cast<float>(x) / kWidth, v = static_cast<float>(y) / kHeight;
      frame[static_cast<std::size_t>(y) * kWidth + x] = {
          FromUnit<T>(1.0f), FromUnit<T>(0.5f + 0.5f * std::sin(6.0f * u + 2.0f * v)),
          FromUnit<T>(0.5f + 0.5f * std::cos(4.0f * v - 3.0f * u)),
          FromUnit<T>(0.5f + 0.5f * std::sin(5.0f * (u + v)))};
    }
  return frame;
}

// A pixel's four channels as 32-bit lanes.
inline __m128i Widen(const Pixel<std::uint8_t>& p) {
  std::uint32_t bits;
  std::memcpy(&bits, &p, sizeof bits);
  const __m128i zero = _mm_setzero_si128();
  return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), zero), zero);
}
inline __m128i Widen(const Pixel<std::uint16_t>& p) {
  return _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&p)), _mm_setzero_si128());
}

// The host's bilinear sample at the 16.16 point (x, y), inlined. Integer depths: 64-bit
// weighted sums rounded by 2^31 and shifted by 32; float: weights over 65536 in single
// precision. A neighbour outside the frame reads as 0 and one of weight 0 is not read
// (the edge branch, rarely taken). Float and the integer depths both in SSE2, as our
// host does them, so that the ceiling is not a slower way of doing the same sums.
template <typename T>
inline Pixel<T> Sample(const Pixel<T>* frame, std::int32_t x, std::int32_t y) {
  const int ix = x >> 16, iy = y >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const std::uint32_t fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  const Pixel<T> zero{};
  const bool interior = ix < kWidth - 1 && iy < kHeight - 1;
  const Pixel<T>* p = frame + static_cast<std::ptrdiff_t>(iy) * kWidth + ix;
  const Pixel<T> p00 = p[0];
  const Pixel<T> p10 = interior || fx ? p[1] : zero;
  const Pixel<T> p01 = interior || fy ? p[kWidth] : zero;
  const Pixel<T> p11 = interior || (fx && fy) ? p[kWidth + 1] : zero;
  if constexpr (sizeof(T) == 4) {
    const float wx = static_cast<float>(fx) / 65536.0f, wy = static_cast<float>(fy) / 65536.0f;
    const __m128 mvx = _mm_set1_ps(1.0f - wx), mwx = _mm_set1_ps(wx);
    const __m128 mvy = _mm_set1_ps(1.0f - wy), mwy = _mm_set1_ps(wy);
    const __m128 top =
        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&p00.alpha), mvx), _mm_mul_ps(_mm_loadu_ps(&p10.alpha), mwx));
    const __m128 bottom =
        _mm_add_ps(_mm_mul_ps(_mm_loadu_ps(&p01.alpha), mvx), _mm_mul_ps(_mm_loadu_ps(&p11.alpha), mwx));
    Pixel<T> out;
    _mm_storeu_ps(&out.alpha, _mm_add_ps(_mm_mul_ps(top, mvy), _mm_mul_ps(bottom, mwy)));
    return out;
  } else {
    // Exact 32 x 32 -> 64-bit products, two channels to a register (SSE2), the weights
    // fitting 32 bits but at a whole pixel, which is the pixel itself.
    if (fx == 0 && fy == 0) return p00;
    const std::uint32_t gx = 65536 - fx, gy = 65536 - fy;
    const __m128i zero = _mm_setzero_si128();
    __m128i ar = zero, gb = zero;
    auto add = [&](const Pixel<T>& q, std::uint32_t w) {
      const __m128i c = Widen(q);
      const __m128i wv = _mm_set1_epi32(static_cast<int>(w));
      ar = _mm_add_epi64(ar, _mm_mul_epu32(_mm_unpacklo_epi32(c, zero), wv));
      gb = _mm_add_epi64(gb, _mm_mul_epu32(_mm_unpackhi_epi32(c, zero), wv));
    };
    add(p00, gx * gy);
    add(p10, fx * gy);
    add(p01, gx * fy);
    add(p11, fx * fy);
    const __m128i half = _mm_set1_epi64x(std::int64_t{1} << 31);
    ar = _mm_srli_epi64(_mm_add_epi64(ar, half), 32);
    gb = _mm_srli_epi64(_mm_add_epi64(gb, half), 32);
    return {static_cast<T>(_mm_cvtsi128_si32(ar)), static_cast<T>(_mm_cvtsi128_si32(_mm_srli_si128(ar, 8))),
            static_cast<T>(_mm_cvtsi128_si32(gb)), static_cast<T>(_mm_cvtsi128_si32(_mm_srli_si128(gb, 8)))};
  }
}

template <typename T>
inline float Product(T alpha, T c) {
  if constexpr (sizeof(T) == 4) {
    return alpha * c;
  } else {
    return static_cast<float>(static_cast<std::int32_t>(alpha) * static_cast<std::int32_t>(c));
  }
}

template <typename T>
inline T Store(float q) {
  if constexpr (sizeof(T) == 4) {
    return q;
  } else {
    return static_cast<T>(static_cast<std::int32_t>(q));
  }
}

// Argument: the Amount, as in the render benchmark; the streak has the Direction Center
// point count floor(Amount / 1.414) + 2.
template <typename T>
void BM_Reference(benchmark::State& state) {
  const std::vector<Pixel<T>> frame = MakeFrame<T>();
  std::vector<Pixel<T>> out(frame.size());
  const double amount = static_cast<double>(state.range(0));
  const std::int32_t count = static_cast<std::int32_t>(amount * (1.0 / 1.414)) + 2;
  const double dx = std::cos(kAngle) * amount, dy = std::sin(kAngle) * amount;
  const std::int32_t step_x = static_cast<std::int32_t>(65536.0 / count * dx);
  const std::int32_t step_y = static_cast<std::int32_t>(65536.0 / count * dy);
  const std::int32_t max_x = (kWidth - 1) * 65536, max_y = (kHeight - 1) * 65536;

  std::uint64_t samples = 0;
  for (auto _ : state) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        std::int32_t px = static_cast<std::int32_t>((x - dx * 0.5) * 65536.0);
        std::int32_t py = static_cast<std::int32_t>((y - dy * 0.5) * 65536.0);
        float sa = 0.0f, sr = 0.0f, sg = 0.0f, sb = 0.0f;
        for (std::int32_t i = 0; i < count; ++i, px += step_x, py += step_y) {
          if (px < 0 || py < 0 || px > max_x || py > max_y) continue;
          const Pixel<T> s = Sample(frame.data(), px, py);
          ++samples;
          if (s.alpha != 0) {
            sa += static_cast<float>(s.alpha);
            sr += Product(s.alpha, s.red);
            sg += Product(s.alpha, s.green);
            sb += Product(s.alpha, s.blue);
          }
        }
        Pixel<T>& o = out[static_cast<std::size_t>(y) * kWidth + x];
        if (sa == 0.0f) {
          o.alpha = 0;
        } else {
          o = {Store<T>(sa / static_cast<float>(count)), Store<T>(sr / sa), Store<T>(sg / sa),
               Store<T>(sb / sa)};
        }
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["samples_per_second"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["pixels_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kWidth * kHeight, benchmark::Counter::kIsRate);
}

void Amounts(benchmark::internal::Benchmark* b) {
  b->ArgName("amount")->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Reference<std::uint8_t>)->Name("reference/8-bit")->Apply(Amounts);
BENCHMARK(BM_Reference<std::uint16_t>)->Name("reference/16-bit")->Apply(Amounts);
BENCHMARK(BM_Reference<float>)->Name("reference/float")->Apply(Amounts);

}  // namespace

BENCHMARK_MAIN();
