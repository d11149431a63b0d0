// The per-pixel functions the host's iterators call, one family per streak type, each
// instantiated for PF_Pixel8, PF_Pixel16 and PF_PixelFloat. The reference value is the
// render's KernelParams.
#pragma once

#include "kernels/KernelParams.h"
#include "kernels/PixelDepths.h"
#include "protocol/Protocol.h"

namespace wispfield {

// BlurType::Natural and BlurType::ConstantLength: along the map's slope.
template <typename Pixel>
PF_Err GradientStreakKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out);

// BlurType::Perpendicular: across the map's slope, centred.
template <typename Pixel>
PF_Err PerpendicularStreakKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out);

// BlurType::DirectionCenter: direction from the map value, centred. Never reads `in`, which may be null.
template <typename Pixel>
PF_Err DirectionCenterKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out);

// BlurType::DirectionFading: direction from the map value, one-sided and fading. Never reads `in`,
// which may be null.
template <typename Pixel>
PF_Err DirectionFadingKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out);

#define WISPFIELD_DECLARE_KERNELS(Pixel)                                                          \
  extern template PF_Err GradientStreakKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*);      \
  extern template PF_Err PerpendicularStreakKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*); \
  extern template PF_Err DirectionCenterKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*);     \
  extern template PF_Err DirectionFadingKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_DECLARE_KERNELS)
#undef WISPFIELD_DECLARE_KERNELS

}  // namespace wispfield
