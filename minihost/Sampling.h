// The host's sub-pixel sampling rule, shared by the utility callbacks and the
// "PF SamplingFloat Suite".
//
// Bilinear interpolation at the 16.16 point (x, y) of the block's src: with ix = x >> 16,
// fx = x & 0xFFFF (likewise iy, fy) the neighbours (ix, iy), (ix + 1, iy), (ix, iy + 1),
// (ix + 1, iy + 1) weigh (65536 - fx)(65536 - fy), fx(65536 - fy), (65536 - fx)fy, fx fy.
// A neighbour outside the world reads as all channels 0; a neighbour of weight 0 is not
// read, so an integer point gives that pixel exactly. 8 and 16 bits: each channel is the
// weighted sum in 64-bit integers, plus 2^31, shifted right by 32. Float: the weights over
// 65536 in single precision, mixed as (p00 (1 - wx) + p10 wx)(1 - wy) + (p01 (1 - wx) +
// p11 wx) wy.
#pragma once

#include "protocol/Protocol.h"

namespace minihost {

void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel8* out);
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_Pixel16* out);
void SampleBilinear(const PF_EffectWorld& src, PF_Fixed x, PF_Fixed y, PF_PixelFloat* out);

// The host functions themselves (effect_ref only counts the sample). A null block or src
// answers PF_Err_BAD_CALLBACK_PARAM.
PF_Err SubpixelSample8(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                       PF_Pixel8* out);
PF_Err SubpixelSample16(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                        PF_Pixel16* out);
PF_Err SubpixelSampleFloat(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                           PF_PixelFloat* out);
// The builds of the host functions: the portable one, and one for processors with AVX2
// (on x86-64 with GCC or Clang). Both give the same bits; a host takes the best one its
// processor runs when it is made.
enum class SamplerPath { kPortable, kAvx2 };
bool SamplerPathAvailable(SamplerPath path);
SamplerPath BestSamplerPath();
template <typename Pixel>
using SampleFunction = PF_Err (*)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, Pixel*);
struct SamplerFunctions {
  SampleFunction<PF_Pixel8> sample8;
  SampleFunction<PF_Pixel16> sample16;
  SampleFunction<PF_PixelFloat> sample_float;
};
// The portable functions where `path` is not available. `counted`: whether each sample
// adds to the host's count (Host::SampleCount); the same bits either way.
SamplerFunctions SamplerFunctionsFor(SamplerPath path, bool counted = true);

// Nearest neighbour: the pixel nearest to (x, y), ties up and to the right; 0 outside.
PF_Err NearestSampleFloat(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params,
                          PF_PixelFloat* out);

}  // namespace minihost
