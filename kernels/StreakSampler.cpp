#include "kernels/StreakSampler.h"

#include "kernels/FixedPoint.h"
#include "kernels/PixelTraits.h"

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

// The host's function of the depth, read once per streak. Every slot is cleared before
// its call: a sample the host fails, and so never writes, counts as transparent rather
// than as whatever the slot held before.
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

  void Take(PF_Fixed x, PF_Fixed y, Pixel* slot) const {
    *slot = Pixel{};
    sample_(effect_ref_, x, y, sampling_, slot);
  }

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

}  // namespace

template <typename Pixel>
void StreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float, A_long count,
                   const FixedPair* start, const FixedPair* step, const PF_SampPB* sampling, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  const HostSamples<Pixel> host(in_data, sampling_float, sampling);
  if (!host.Available()) {
    dest->alpha = 0;
    return;
  }
  const PF_Fixed max_x = WrapSub(IntToFixed(sampling->src->width), 0x10000);
  const PF_Fixed max_y = WrapSub(IntToFixed(sampling->src->height), 0x10000);
  const FixedPair d = *step;

  Sums sums;
  Pixel taken[kBlock];
  PF_Fixed x = start->x;
  PF_Fixed y = start->y;
  for (A_long left = count; left > 0; left -= kBlock) {
    const A_long block = left < kBlock ? left : kBlock;
    A_long n = 0;
    for (A_long i = 0; i < block; ++i) {
      if (x >= 0 && y >= 0 && x <= max_x && y <= max_y) host.Take(x, y, &taken[n++]);
      x = WrapAdd(x, d.x);
      y = WrapAdd(y, d.y);
    }
    for (A_long i = 0; i < n; ++i) {
      const Pixel& s = taken[i];
      // `!= 0` is also true for a float alpha that is not a number, which must count.
      if (s.alpha != 0) {
        sums.a += Traits::ToFloat(s.alpha);
        sums.r += Traits::AlphaTimes(s.alpha, s.red);
        sums.g += Traits::AlphaTimes(s.alpha, s.green);
        sums.b += Traits::AlphaTimes(s.alpha, s.blue);
      }
    }
  }
  // count <= 0 leaves the alpha sum at 0 and so the empty result.
  WriteAverage(sums, static_cast<float>(count), dest);
}

template <typename Pixel>
void FadingStreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float,
                         A_long full_count, A_long count, const FixedPair* start, const FixedPair* step,
                         const PF_SampPB* sampling, Pixel* dest) {
  using Traits = PixelTraits<Pixel>;
  const HostSamples<Pixel> host(in_data, sampling_float, sampling);
  if (!host.Available()) {
    dest->alpha = 0;
    return;
  }
  // N + (N - 1) + ... + 1: the weights of the whole streak, also when it is cut short.
  const float divisor = static_cast<float>(WrapMul(WrapAdd(full_count, 1), full_count)) * 0.5f;
  float weight = static_cast<float>(full_count);
  const FixedPair d = *step;

  Sums sums;
  Pixel taken[kBlock];
  PF_Fixed x = start->x;
  PF_Fixed y = start->y;
  for (A_long left = count; left > 0; left -= kBlock) {
    const A_long block = left < kBlock ? left : kBlock;
    for (A_long i = 0; i < block; ++i) {
      host.Take(x, y, &taken[i]);
      x = WrapAdd(x, d.x);
      y = WrapAdd(y, d.y);
    }
    for (A_long i = 0; i < block; ++i) {
      const Pixel& s = taken[i];
      const float a = Traits::ToFloat(s.alpha) * weight;
      if (a != 0.0f) {  // true for NaN as well
        sums.a += a;
        sums.r += Traits::ToFloat(s.red) * a;
        sums.g += Traits::ToFloat(s.green) * a;
        sums.b += Traits::ToFloat(s.blue) * a;
      }
      weight -= 1.0f;
    }
  }
  WriteAverage(sums, divisor, dest);
}

#define WISPFIELD_INSTANTIATE_SAMPLERS(Pixel)                                                               \
  template void StreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long,               \
                                     const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);         \
  template void FadingStreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long, A_long, \
                                           const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_INSTANTIATE_SAMPLERS)
#undef WISPFIELD_INSTANTIATE_SAMPLERS

}  // namespace wispfield
