// The per-render values of a streak render: the parameters as read at the current time,
// and the KernelParams record the kernels read while the host iterates.
#pragma once

#include "kernels/KernelParams.h"
#include "protocol/Protocol.h"
#include "render/PixelScale.h"

namespace wispfield {

// The parameter values one render works with, read once at the current time.
struct RenderSettings {
  double map_softness;
  double ridge_slider;  // index 4: "Ridge Smoothness", or "Revolutions" for types 4 and 5
  double angle_offset;  // degrees
  double amount;        // signed
  A_long type;          // BlurType as read; not limited to the popup's range
  A_long property;      // MapProperty as read
};

// Reads the four real values and then the two popups, in that order, at the current
// time. A popup the host refuses to check out reads 0.
RenderSettings ReadRenderSettings(PF_InData* in_data);

// Fills the whole record for the render except sampling_float, which only the float
// driver sets. The cosine and sine of the angle come from the host's ANSI functions in
// in_data->utils, cosine first. Types 4 and 5 also get their revolutions, reduced base
// angle and point count; for the other types those two fields stay 0.
void FillKernelParams(const RenderSettings& settings, const PixelScale& scale, PF_InData* in_data,
                      PF_EffectWorld* input, PF_EffectWorld* map, KernelParams& params);

}  // namespace wispfield
