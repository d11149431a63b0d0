// The two samplers that average the source layer along a streak of 16.16 points and
// turn the average into one output pixel. Both weight colour by alpha, so transparent
// samples do not darken it, and both divide alpha by the whole streak, so points that
// yield nothing make the result more transparent.
#pragma once

#include "kernels/PixelDepths.h"
#include "protocol/Protocol.h"

namespace wispfield {

// A 16.16 point or step in source pixels.
struct FixedPair {
  PF_Fixed x;
  PF_Fixed y;
};

// Samples `count` points from `start`, `step` apart, skipping those off the source
// world (`sampling->src`); every point counts towards the alpha divisor. Samples come
// from the host's callbacks at 8 and 16 bits and from `sampling_float` at float depth
// (null at the other depths). Writes only `dest`: with nothing opaque sampled (or
// count <= 0) only its alpha, set to 0, and its colour is left as it was.
template <typename Pixel>
void StreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float, A_long count,
                   const FixedPair* start, const FixedPair* step, const PF_SampPB* sampling, Pixel* dest);

// Samples `count` points (at most full_count + 1) from `start`, `step` apart, with the
// weights full_count, full_count - 1, ... and divides alpha by the weights of the
// whole full_count-point streak, so a streak cut short fades. Points are not checked
// against the source: the host decides what lies beyond its edges.
template <typename Pixel>
void FadingStreakSampler(const PF_InData* in_data, const PF_SamplingFloatSuite1* sampling_float,
                         A_long full_count, A_long count, const FixedPair* start, const FixedPair* step,
                         const PF_SampPB* sampling, Pixel* dest);

#define WISPFIELD_DECLARE_SAMPLERS(Pixel)                                                                  \
  extern template void StreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long,       \
                                            const FixedPair*, const FixedPair*, const PF_SampPB*, Pixel*); \
  extern template void FadingStreakSampler<Pixel>(const PF_InData*, const PF_SamplingFloatSuite1*, A_long, \
                                                  A_long, const FixedPair*, const FixedPair*,              \
                                                  const PF_SampPB*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_DECLARE_SAMPLERS)
#undef WISPFIELD_DECLARE_SAMPLERS

}  // namespace wispfield
