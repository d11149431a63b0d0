// What the streak samplers need to know about a pixel depth, and nothing more: the
// channel type, how an alpha x channel product is formed, how a quotient is stored
// back into a channel, and which host function takes one sample. The samplers are
// written once over these traits; each depth's arithmetic lives here.
#pragma once

#include "kernels/FixedPoint.h"
#include "protocol/Protocol.h"

namespace wispfield {

template <typename Pixel>
struct PixelTraits;

template <>
struct PixelTraits<PF_Pixel8> {
  using Channel = A_u_char;

  static float ToFloat(Channel c) { return static_cast<float>(c); }

  // Formed as an integer product (at most 255 x 255, exact), then converted.
  static float AlphaTimes(Channel alpha, Channel c) { return static_cast<float>(WrapMul(alpha, c)); }

  // Truncated toward zero; the low byte is kept, as a byte store of the integer would.
  static Channel Store(float q) { return static_cast<Channel>(TruncateToInt32(q)); }

  using SampleFunc = PF_Err (*)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel8*);
  static SampleFunc SampleFunction(const PF_InData* in_data, const PF_SamplingFloatSuite1*) {
    return in_data->utils->subpixel_sample;
  }
};

template <>
struct PixelTraits<PF_Pixel16> {
  using Channel = A_u_short;

  static float ToFloat(Channel c) { return static_cast<float>(c); }

  // At most 32768 x 32768 = 2^30 for channels in range. A host that hands back
  // channels above 32768 would overflow a signed product; it wraps as the 32-bit
  // multiply of the Windows build does, instead of being undefined.
  static float AlphaTimes(Channel alpha, Channel c) { return static_cast<float>(WrapMul(alpha, c)); }

  static Channel Store(float q) { return static_cast<Channel>(TruncateToInt32(q)); }

  using SampleFunc = PF_Err (*)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_Pixel16*);
  static SampleFunc SampleFunction(const PF_InData* in_data, const PF_SamplingFloatSuite1*) {
    return in_data->utils->subpixel_sample16;
  }
};

template <>
struct PixelTraits<PF_PixelFloat> {
  using Channel = float;

  static float ToFloat(Channel c) { return c; }

  static float AlphaTimes(Channel alpha, Channel c) { return alpha * c; }

  // Float results are neither clamped nor rounded: over-range light survives.
  static Channel Store(float q) { return q; }

  // The float sampler lives in a suite, which the render driver acquires once per
  // render. Without it there is no function (null), every sample stays as the caller
  // cleared it (transparent), and a host that withholds the suite gives empty streaks
  // instead of a crash.
  using SampleFunc = PF_Err (*)(PF_ProgPtr, PF_Fixed, PF_Fixed, const PF_SampPB*, PF_PixelFloat*);
  static SampleFunc SampleFunction(const PF_InData*, const PF_SamplingFloatSuite1* sampling_float) {
    return sampling_float != nullptr ? sampling_float->subpixel_sample_float : nullptr;
  }
};

}  // namespace wispfield
