// The per-render record that every streak kernel reads: filled once by the render
// driver before the iteration, read-only while the host's iterator runs.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

struct KernelParams {
  A_long source_width;  // the input layer's world
  A_long source_height;
  double ridge;         // direction types: Revolutions x 2 pi; others: Ridge Smoothness x 0.002
  A_long type;          // the BlurType as read, any value the popup held
  A_long map_pitch;     // floats per PropertyMap row (rowbytes >> 2)
  double base_angle;    // radians; direction types: reduced by ridge x 0.5
  PF_EffectWorld* map;  // the PropertyMap scratch world
  A_long step_count;    // direction types only
  double step_scale;    // direction types only: 65536 / step_count
  double cos_angle;     // of the Angle Offset, for the slope types
  double sin_angle;
  double scale_x;  // the PixelScale factors
  double scale_y;
  double amount_x;     // scale_x x Amount (signed)
  double amount_y;     // scale_y x Amount (signed)
  PF_SampPB sampling;  // all zero but src, the input layer's world
  PF_InData* in_data;
  // "PF SamplingFloat Suite" 1, acquired once per render through the render's suite
  // cache so that the float samplers take no per-pixel acquisition. Null at 8 and 16 bits.
  const PF_SamplingFloatSuite1* sampling_float;
};

}  // namespace wispfield
