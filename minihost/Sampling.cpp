#include "minihost/Sampling.h"

#include <cstdint>

#include "minihost/Internal.h"

namespace minihost {

namespace {

template <typename Pixel>
const Pixel* PixelAt(const PF_EffectWorld& world, A_long x, A_long y) {
  return reinterpret_cast<const Pixel*>(static_cast<const std::uint8_t*>(world.data) +
                                        static_cast<std::ptrdiff_t>(y) * world.rowbytes) +
         x;
}

bool Inside(const PF_EffectWorld& world, A_long x, A_long y) {
  return world.data != nullptr && x >= 0 && y >= 0 && x < world.width && y < world.height;
}

// 8 and 16 bits: weighted sums in 64-bit integers. The four weights add up to 2^32, so the
// sum of a channel stays below 2^48 and the rounding constant cannot overflow.
template <typename Pixel>
void SampleInteger(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, Pixel* out) {
  const A_long ix = x >> 16;  // arithmetic: a point left of the world has a negative column
  const A_long iy = y >> 16;
  const std::uint64_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const std::uint64_t fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  const std::uint64_t gx = 65536 - fx;
  const std::uint64_t gy = 65536 - fy;
  const std::uint64_t weight[4] = {gx * gy, fx * gy, gx * fy, fx * fy};

  std::uint64_t a = 0, r = 0, g = 0, b = 0;
  auto add = [&](const Pixel& p, std::uint64_t w) {
    a += w * p.alpha;
    r += w * p.red;
    g += w * p.green;
    b += w * p.blue;
  };
  if (src.data != nullptr && ix >= 0 && iy >= 0 && ix < src.width - 1 && iy < src.height - 1) {
    // All four neighbours inside. Reading one of weight 0 here cannot change the sum and
    // its memory is the world's, so the interior needs no weight tests.
    const Pixel* row0 = PixelAt<Pixel>(src, ix, iy);
    const Pixel* row1 = PixelAt<Pixel>(src, ix, iy + 1);
    add(row0[0], weight[0]);
    add(row0[1], weight[1]);
    add(row1[0], weight[2]);
    add(row1[1], weight[3]);
  } else {
    const A_long nx[4] = {ix, ix + 1, ix, ix + 1};
    const A_long ny[4] = {iy, iy, iy + 1, iy + 1};
    for (int i = 0; i < 4; ++i)
      if (weight[i] != 0 && Inside(src, nx[i], ny[i])) add(*PixelAt<Pixel>(src, nx[i], ny[i]), weight[i]);
  }
  using Channel = decltype(out->alpha);
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 31;
  out->alpha = static_cast<Channel>((a + kHalf) >> 32);
  out->red = static_cast<Channel>((r + kHalf) >> 32);
  out->green = static_cast<Channel>((g + kHalf) >> 32);
  out->blue = static_cast<Channel>((b + kHalf) >> 32);
}

void SampleFloat(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  const A_long ix = x >> 16;
  const A_long iy = y >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu;
  const std::uint32_t fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  if (fx == 0 && fy == 0) {
    // Only (ix, iy) has weight: the pixel itself, bit for bit (also -0 and NaN payloads).
    *out = Inside(src, ix, iy) ? *PixelAt<PF_PixelFloat>(src, ix, iy) : PF_PixelFloat{0, 0, 0, 0};
    return;
  }
  const PF_PixelFloat zero{0, 0, 0, 0};
  PF_PixelFloat p00 = zero, p10 = zero, p01 = zero, p11 = zero;
  if (fx != 0 && fy != 0 && src.data != nullptr && ix >= 0 && iy >= 0 && ix < src.width - 1 &&
      iy < src.height - 1) {
    const PF_PixelFloat* row0 = PixelAt<PF_PixelFloat>(src, ix, iy);
    const PF_PixelFloat* row1 = PixelAt<PF_PixelFloat>(src, ix, iy + 1);
    p00 = row0[0];
    p10 = row0[1];
    p01 = row1[0];
    p11 = row1[1];
  } else {
    // A neighbour of weight 0 is not read: a NaN or infinity there must not leak in
    // through 0 x NaN.
    if (Inside(src, ix, iy)) p00 = *PixelAt<PF_PixelFloat>(src, ix, iy);
    if (fx != 0 && Inside(src, ix + 1, iy)) p10 = *PixelAt<PF_PixelFloat>(src, ix + 1, iy);
    if (fy != 0 && Inside(src, ix, iy + 1)) p01 = *PixelAt<PF_PixelFloat>(src, ix, iy + 1);
    if (fx != 0 && fy != 0 && Inside(src, ix + 1, iy + 1)) p11 = *PixelAt<PF_PixelFloat>(src, ix + 1, iy + 1);
  }
  const float wx = static_cast<float>(fx) / 65536.0f;
  const float wy = static_cast<float>(fy) / 65536.0f;
  const float vx = 1.0f - wx;
  const float vy = 1.0f - wy;
  auto mix = [&](float c00, float c10, float c01, float c11) {
    return (c00 * vx + c10 * wx) * vy + (c01 * vx + c11 * wx) * wy;
  };
  out->alpha = mix(p00.alpha, p10.alpha, p01.alpha, p11.alpha);
  out->red = mix(p00.red, p10.red, p01.red, p11.red);
  out->green = mix(p00.green, p10.green, p01.green, p11.green);
  out->blue = mix(p00.blue, p10.blue, p01.blue, p11.blue);
}

template <typename Pixel>
PF_Err HostSample(const PF_SampPB* params, PF_Fixed x, PF_Fixed y, Pixel* out) {
  if (params == nullptr || params->src == nullptr || out == nullptr) return PF_Err_BAD_CALLBACK_PARAM;
  ++detail::t_samples;
  SampleBilinear(*params->src, x, y, out);
  return PF_Err_NONE;
}

}  // namespace

void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel8* out) {
  SampleInteger(src, x, y, out);
}
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel16* out) {
  SampleInteger(src, x, y, out);
}
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out) {
  SampleFloat(src, x, y, out);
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
