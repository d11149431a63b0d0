// How a length in full-resolution square pixels maps onto the pixels of this render.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

// Computed once per render from the downsampling and the pixel aspect ratio.
struct PixelScale {
  double inverse_aspect;  // pixel aspect denominator / numerator
  double scale_x;         // full-resolution pixels to render pixels, across
  double scale_y;         // and down
  double inv_scale_x;
  double inv_scale_y;
};

PixelScale ComputePixelScale(const PF_InData& in_data);

// The factor k that turns |Amount| into the point count of a direction streak: one over
// the mean of the two inverse scales, stretched by 1.414 so a diagonal streak still
// gets a point per pixel. Evaluated in exactly this order so every build gets the
// same counts.
double DirectionPointFactor(const PixelScale& scale);

// floor(|amount| x k) + 2 points for the direction types. Wraps like the 32-bit add of
// the Windows build when the product is out of range (the truncation then gives
// 0x80000000), so absurd downsampling gives a count the kernels treat as empty.
A_long DirectionStepCount(double amount, double k);

}  // namespace wispfield
