#include "kernels/StreakSampler.h"

#include "kernels/FixedPoint.h"
#include "kernels/PixelTraits.h"

namespace wispfield {

namespace {

// One host sample into a cleared pixel: a sample the host fails, and so never writes,
// counts as transparent rather than as whatever the pixel held before.
template <typename Pixel>
Pixel TakeSample(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float, PF_Fixed x,
                 PF_Fixed y, const PF_SampPB* sampling) {
  Pixel sample{};
  PixelTraits<Pixel>::Sample(in_data, sampling_float, x, y, sampling, &sample);
  return sample;
}

// Alpha over `alpha_divisor`, colour over the alpha sum. An alpha sum of exactly zero
// leaves the colour alone; one that is not a number goes on and spreads into the
// result, which is what a NaN in the source asks for.
template <typename Pixel>
void WriteAverage(float sum_a, float sum_r, float sum_g, float sum_b, float alpha_divisor, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  if (sum_a == 0.0f) {
    dest->alpha = 0;
    return;
  }
  dest->alpha = Traits::Store(sum_a / alpha_divisor);
  dest->red = Traits::Store(sum_r / sum_a);
  dest->green = Traits::Store(sum_g / sum_a);
  dest->blue = Traits::Store(sum_b / sum_a);
}

}  // namespace

template <typename Pixel>
void StreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float, A_long count,
                   const FixedPair* start, const FixedPair* step, const PF_SampPB* sampling, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  const PF_Fixed max_x = WrapSub(IntToFixed(sampling->src->width), 0x10000);
  const PF_Fixed max_y = WrapSub(IntToFixed(sampling->src->height), 0x10000);

  float sum_a = 0.0f, sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f;
  PF_Fixed x = start->x;
  PF_Fixed y = start->y;
  for (A_long i = 0; i < count; ++i) {
    if (x >= 0 && y >= 0 && x <= max_x && y <= max_y) {
      const Pixel s = TakeSample<Pixel>(in_data, sampling_float, x, y, sampling);
      // `!= 0` is also true for a float alpha that is not a number, which must count.
      if (s.alpha != 0) {
        sum_a += Traits::ToFloat(s.alpha);
        sum_r += Traits::AlphaTimes(s.alpha, s.red);
        sum_g += Traits::AlphaTimes(s.alpha, s.green);
        sum_b += Traits::AlphaTimes(s.alpha, s.blue);
      }
    }
    x = WrapAdd(x, step->x);
    y = WrapAdd(y, step->y);
  }
  // count <= 0 leaves sum_a at 0 and so the empty result.
  WriteAverage(sum_a, sum_r, sum_g, sum_b, static_cast<float>(count), dest);
}

template <typename Pixel>
void FadingStreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float,
                         A_long full_count, A_long count, const FixedPair* start, const FixedPair* step,
                         const PF_SampPB* sampling, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  // N + (N - 1) + ... + 1: the weights of the whole streak, also when it is cut short.
  const float divisor = static_cast<float>(WrapMul(WrapAdd(full_count, 1), full_count)) * 0.5f;
  float weight = static_cast<float>(full_count);

  float sum_a = 0.0f, sum_r = 0.0f, sum_g = 0.0f, sum_b = 0.0f;
  PF_Fixed x = start->x;
  PF_Fixed y = start->y;
  for (A_long i = 0; i < count; ++i) {
    const Pixel s = TakeSample<Pixel>(in_data, sampling_float, x, y, sampling);
    x = WrapAdd(x, step->x);
    y = WrapAdd(y, step->y);
    const float a = Traits::ToFloat(s.alpha) * weight;
    if (a != 0.0f) {  // true for NaN as well
      sum_a += a;
      sum_r += Traits::ToFloat(s.red) * a;
      sum_g += Traits::ToFloat(s.green) * a;
      sum_b += Traits::ToFloat(s.blue) * a;
    }
    weight -= 1.0f;
  }
  WriteAverage(sum_a, sum_r, sum_g, sum_b, divisor, dest);
}

#define WISPFIELD_INSTANTIATE_SAMPLERS(Pixel)                                                               \
  template void StreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long,               \
                                     const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);         \
  template void FadingStreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long, A_long, \
                                           const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_INSTANTIATE_SAMPLERS)
#undef WISPFIELD_INSTANTIATE_SAMPLERS

}  // namespace wispfield
