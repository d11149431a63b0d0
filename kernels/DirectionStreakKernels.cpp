// The direction types (Direction Center, Direction Fading): the map value at the pixel is an angle. Direction
// Center lays a streak of the full length centred on the pixel; Direction Fading runs one from the pixel
// outwards with fading weights, shortened where it would leave the layer.

#include "kernels/FixedPoint.h"
#include "kernels/MapAccess.h"
#include "kernels/StreakKernels.h"
#include "kernels/StreakSampler.h"

namespace wispfield {

namespace {

// The streak vector in source pixels and one N-th of it in 16.16.
struct Direction {
  double dx;
  double dy;
  FixedPair step;
};

Direction StreakDirection(const KernelParams& p, A_long x, A_long y) {
  const float m = *MapAt(p, x, y);
  // The angle passes through single precision on its way to the host's cosine and sine.
  const double theta =
      static_cast<double>(static_cast<float>(static_cast<double>(m) * p.ridge + p.base_angle));
  const PF_ANSICallbacks& ansi = p.in_data->utils->ansi;
  const double c = ansi.cos(theta);
  const double s = ansi.sin(theta);
  Direction d;
  d.dx = c * p.amount_x;
  d.dy = s * p.amount_y;
  d.step = FixedPair{TruncateToInt32(p.step_scale * d.dx), TruncateToInt32(p.step_scale * d.dy)};
  return d;
}

// How many of the streak's points to keep along one axis: a streak that would end
// beyond `limit` keeps the points up to the edge, one that would end before -1 those
// down to one step past 0. Returns false when the streak stays within both.
bool ShortenedCount(A_long pos, double d, A_long limit, A_long full_count, double* candidate) {
  const double reach = static_cast<double>(pos) + d;
  if (reach > static_cast<double>(limit)) {
    *candidate = static_cast<double>(WrapMul(WrapSub(limit, pos), full_count)) / d + 1.0;
    return true;
  }
  if (reach < -1.0) {
    *candidate = 2.0 - static_cast<double>(WrapMul(full_count, pos)) / d;
    return true;
  }
  return false;
}

// The number of points of a fading streak: N, or fewer where it leaves the layer, or
// N + 1 where it only just passes the near edge (that last point weighs nothing).
A_long FadingPointCount(const KernelParams& p, A_long x, A_long y, const Direction& d) {
  const A_long full_count = p.step_count;
  double candidate;
  A_long n = full_count;
  if (ShortenedCount(x, d.dx, p.source_width, full_count, &candidate)) n = TruncateToInt32(candidate);
  if (ShortenedCount(y, d.dy, p.source_height, full_count, &candidate) &&
      !(candidate > static_cast<double>(n))) {
    n = TruncateToInt32(candidate);
  }
  return n;
}

}  // namespace

template <typename Pixel>
PF_Err DirectionCenterKernel(void* refcon, A_long x, A_long y, Pixel* /*in*/, Pixel* out) {
  const KernelParams& p = *static_cast<const KernelParams*>(refcon);
  const Direction d = StreakDirection(p, x, y);
  const FixedPair start{TruncateToInt32((static_cast<double>(x) - d.dx * 0.5) * 65536.0),
                        TruncateToInt32((static_cast<double>(y) - d.dy * 0.5) * 65536.0)};
  StreakSampler<Pixel>(p.in_data, p.sampling_float, p.step_count, &start, &d.step, &p.sampling, out);
  return PF_Err_NONE;
}

template <typename Pixel>
PF_Err DirectionFadingKernel(void* refcon, A_long x, A_long y, Pixel* /*in*/, Pixel* out) {
  const KernelParams& p = *static_cast<const KernelParams*>(refcon);
  const Direction d = StreakDirection(p, x, y);
  const FixedPair start{IntToFixed(x), IntToFixed(y)};
  const A_long n = FadingPointCount(p, x, y, d);
  FadingStreakSampler<Pixel>(p.in_data, p.sampling_float, p.step_count, n, &start, &d.step, &p.sampling, out);
  return PF_Err_NONE;
}

#define WISPFIELD_INSTANTIATE_DIRECTION_KERNELS(Pixel)                                 \
  template PF_Err DirectionCenterKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*); \
  template PF_Err DirectionFadingKernel<Pixel>(void*, A_long, A_long, Pixel*, Pixel*);
WISPFIELD_FOR_EACH_PIXEL(WISPFIELD_INSTANTIATE_DIRECTION_KERNELS)
#undef WISPFIELD_INSTANTIATE_DIRECTION_KERNELS

}  // namespace wispfield
