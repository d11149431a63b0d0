#include "minihost/Sampling.h"

namespace minihost {
void SampleBilinear(const PF_EffectWorld&, PF_Fixed, PF_Fixed, PF_Pixel8* out) { *out = {}; }
void SampleBilinear(const PF_EffectWorld&, PF_Fixed, PF_Fixed, PF_Pixel16* out) { *out = {}; }
void SampleBilinear(const PF_EffectWorld&, PF_Fixed, PF_Fixed, PF_PixelFloat* out) { *out = {}; }
PF_Err SubpixelSample8(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel8*) { return 0; }
PF_Err SubpixelSample16(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel16*) { return 0; }
PF_Err SubpixelSampleFloat(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) { return 0; }
PF_Err NearestSampleFloat(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*) { return 0; }
}  // namespace minihost
