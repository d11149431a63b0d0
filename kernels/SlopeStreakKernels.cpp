// The slope types (Natural, Constant Length, Perpendicular): the streak follows the local slope of the map,
// along it (Natural, Constant Length) or across it (Perpendicular). The three share the stencil, the
// normaliser and everything after the streak vector.

#include <cmath>

#include "kernels/FixedPoint.h"
#include "kernels/MapAccess.h"
#include "kernels/StreakKernels.h"
#include "kernels/StreakSampler.h"
#include "protocol/WispfieldParams.h"

namespace wispfield {

namespace {

// Map differences (left minus centre, up minus centre), scaled to output pixels.
struct Slope {
  double a;
  double b;
};

// The first column and row take the slope of their neighbour, whose stencil lies
// inside the map. A map only one column wide (or one row high) has no neighbour to
// take a difference with at all, so that difference is 0 instead of a read beyond the
// map's edge.
Slope MapSlope(const KernelParams& p, A_long x, A_long y) {
  const bool one_column = p.source_width <= 1;
  const bool one_row = p.source_height <= 1;
  const A_long cx = one_column ? 0 : (x == 0 ? 1 : x);
  const A_long cy = one_row ? 0 : (y == 0 ? 1 : y);
  const float* centre = MapAt(p, cx, cy);
  const float m0 = centre[0];
  Slope slope{0.0, 0.0};
  // The difference is taken in single precision, as the map is, and only then widened.
  if (!one_column) slope.a = static_cast<double>(centre[-1] - m0) * p.scale_x;
  if (!one_row) slope.b = static_cast<double>(centre[-p.map_pitch] - m0) * p.scale_y;
  return slope;
}

// `across`: lay the streak a quarter turn from the slope (Perpendicular) instead of along it.
// `centred`: start half the streak behind the pixel instead of at it.
template <typename Pixel>
void SlopeStreak(const KernelParams& p, A_long x, A_long y, const Pixel* in, Pixel* out, bool across,
                 bool centred) {
  const PF_ANSICallbacks& ansi = p.in_data->utils->ansi;
  const Slope slope = MapSlope(p, x, y);
  const double h = ansi.sqrt(slope.b * slope.b + slope.a * slope.a + p.ridge * p.ridge);
  if (h == 0.0) {  // flat map, no ridge: nothing to follow
    *out = *in;
    return;
  }
  const double inv = 1.0 / h;
  double horizontal, vertical;
  if (across) {
    horizontal = inv * slope.b * p.amount_x;
    vertical = -(inv * slope.a * p.amount_y);
  } else {
    horizontal = inv * slope.a * p.amount_x;
    vertical = inv * slope.b * p.amount_y;
  }
  const double len = ansi.sqrt(vertical * vertical + horizontal * horizontal);
  if (len <= 0.0) {
    *out = *in;
    return;
  }
  if (std::isnan(len)) {  // a NaN or infinity in the stencil: no direction at all
    out->alpha = 0;
    return;
  }

  const A_long count = WrapAdd(TruncateToInt32(len), 2);
  const double dx = p.cos_angle * horizontal - p.sin_angle * vertical;
  const double dy = p.sin_angle * horizontal + p.cos_angle * vertical;

  FixedPair start;
  if (centred) {
    start.x = TruncateToInt32((static_cast<double>(x) - dx * 0.5) * 65536.0);
    start.y = TruncateToInt32((static_cast<double>(y) - dy * 0.5) * 65536.0);
  } else {
    start.x = IntToFixed(x);
    start.y = IntToFixed(y);
  }
  const double f = 65536.0 / static_cast<double>(count);
  const FixedPair step{TruncateToInt32(f * dx), TruncateToInt32(f * dy)};
  StreakSampler<Pixel>(p.in_data, p.sampling_float, count, &start, &step, &p.sampling, out);
}

}  // namespace

template <typename Pixel>
PF_Err GradientStreakKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out) {
  const KernelParams& p = *static_cast<const KernelParams*>(refcon);
  // Constant Length is the one slope type whose streak is centred.
  const bool centred = p.type == static_cast<A_long>(BlurType::ConstantLength);
  SlopeStreak(p, x, y, in, out, /*across=*/false, centred);
  return PF_Err_NONE;
}

template <typename Pixel>
PF_Err PerpendicularStreakKernel(void* refcon, A_long x, A_long y, Pixel* in, Pixel* out) {
  const KernelParams& p = *static_cast<const KernelParams*>(refcon);
  SlopeStreak(p, x, y, in, out, /*across=*/true, /*centred=*/true);
  return PF_Err_NONE;
}

#define WISPFIELD_INSTANTIATE_SLOPE_KERNELS(Pixel)                                    \
  template PF_Err GradientStreakKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*); \
  template PF_Err PerpendicularStreakKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_INSTANTIATE_SLOPE_KERNELS)
#undef WISPFIELD_INSTANTIATE_SLOPE_KERNELS

}  // namespace wispfield
