#include "render/PixelScale.h"

#include <cstdint>

#include "kernels/FixedPoint.h"

namespace wispfield {

PixelScale ComputePixelScale(const PF_InData& in_data) {
  // Numerators are signed and denominators unsigned; each is widened to double on
  // its own before any division.
  PixelScale scale;
  scale.inverse_aspect = static_cast<double>(in_data.pixel_aspect_ratio.den) /
                         static_cast<double>(in_data.pixel_aspect_ratio.num);
  scale.scale_x = (static_cast<double>(in_data.downsample_x.num) * scale.inverse_aspect) /
                  static_cast<double>(in_data.downsample_x.den);
  scale.scale_y =
      static_cast<double>(in_data.downsample_y.num) / static_cast<double>(in_data.downsample_y.den);
  scale.inv_scale_x = 1.0 / scale.scale_x;
  scale.inv_scale_y = 1.0 / scale.scale_y;
  return scale;
}

double DirectionPointFactor(const PixelScale& scale) {
  return 1.0 / (((scale.inv_scale_y + scale.inv_scale_x) * 1.414) * 0.5);
}

A_long DirectionStepCount(double amount, double k) {
  const double length = (amount < 0.0 ? -amount : amount) * k;
  // length is never negative, so truncation is the floor.
  return static_cast<A_long>(static_cast<uint32_t>(TruncateToInt32(length)) + 2u);
}

}  // namespace wispfield
