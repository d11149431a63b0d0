#include "render/RenderDrivers.h"

#include <algorithm>
#include <cstddef>

#include "host/RenderContext.h"
#include "kernels/KernelParams.h"
#include "kernels/StreakKernels.h"
#include "protocol/WispfieldParams.h"
#include "render/KernelSetup.h"
#include "render/MapSoftener.h"
#include "render/PixelScale.h"
#include "render/PropertyMap.h"

namespace wispfield {

namespace {

// Progress at the two milestones before the iteration, out of 65536: the map built
// (one eighth), the map softened (one half).
constexpr A_long kProgressTotal = 65536;
constexpr A_long kProgressMapBuilt = 8192;
constexpr A_long kProgressMapSoftened = 32768;

// "Map Softness" beyond this softens no further.
constexpr double kLargestSoftness = 500.0;

template <typename Pixel>
using PixelFunction = PF_Err (*)(void*, A_long, A_long, Pixel*, Pixel*);

// What the pipeline needs to know about a depth: how a map-source pixel becomes a map
// value, which host iterator runs the kernel, and what the samplers need from suites.
template <typename Pixel>
struct DriverTraits;

template <>
struct DriverTraits<PF_Pixel8> {
  static void ReadPropertyRow(const PF_Pixel8* pixels, A_long count, A_long property, float* values) {
    ReadPropertyRow8(pixels, count, property, values);
  }
  static const PF_SamplingFloatSuite1* SamplingSuite(RenderContext&) { return nullptr; }
  static PF_Err Iterate(PF_InData* in_data, A_long progress_final, PF_EffectWorld* source, void* refcon,
                        PixelFunction<PF_Pixel8> kernel, PF_EffectWorld* output) {
    return in_data->utils->iterate(in_data, 0, progress_final, source, nullptr, refcon, kernel, output);
  }
};

template <>
struct DriverTraits<PF_Pixel16> {
  static void ReadPropertyRow(const PF_Pixel16* pixels, A_long count, A_long property, float* values) {
    ReadPropertyRow16(pixels, count, property, values);
  }
  static const PF_SamplingFloatSuite1* SamplingSuite(RenderContext&) { return nullptr; }
  static PF_Err Iterate(PF_InData* in_data, A_long progress_final, PF_EffectWorld* source, void* refcon,
                        PixelFunction<PF_Pixel16> kernel, PF_EffectWorld* output) {
    return in_data->utils->iterate16(in_data, 0, progress_final, source, nullptr, refcon, kernel, output);
  }
};

template <>
struct DriverTraits<PF_PixelFloat> {
  static void ReadPropertyRow(const PF_PixelFloat* pixels, A_long count, A_long property, float* values) {
    ReadPropertyRowFloat(pixels, count, property, values);
  }
  // Acquired once per render through the render's cache, so the samplers take no
  // per-pixel acquisition; a host without it raises PF_Err_BAD_CALLBACK_PARAM here,
  // before any pixel.
  static const PF_SamplingFloatSuite1* SamplingSuite(RenderContext& context) {
    return context.suites.SamplingFloatSuite();
  }
  static PF_Err Iterate(PF_InData* in_data, A_long progress_final, PF_EffectWorld* source, void* refcon,
                        PixelFunction<PF_PixelFloat> kernel, PF_EffectWorld* output) {
    return IterateFloat(in_data, 0, progress_final, source, nullptr, refcon, kernel, output);
  }
};

// The kernel of a BlurType and the world its iterator samples from. Types 4 and 5 never
// read their input pixel, so they are iterated without one. Above 5 there is none.
template <typename Pixel>
struct StreakChoice {
  PixelFunction<Pixel> kernel;
  PF_EffectWorld* source;
};

template <typename Pixel>
StreakChoice<Pixel> ChooseStreak(A_long type, PF_EffectWorld* input) {
  if (type <= static_cast<A_long>(BlurType::ConstantLength)) return {&GradientStreakKernel<Pixel>, input};
  if (type == static_cast<A_long>(BlurType::Perpendicular)) return {&PerpendicularStreakKernel<Pixel>, input};
  if (type == static_cast<A_long>(BlurType::DirectionCenter)) return {&DirectionCenterKernel<Pixel>, nullptr};
  if (type == static_cast<A_long>(BlurType::DirectionFading)) return {&DirectionFadingKernel<Pixel>, nullptr};
  return {nullptr, nullptr};
}

// One float per map-source pixel. The loops stay inside both worlds: where the source
// does not reach (a host whose output differs in size from the layer), the map is 0,
// so every value the kernels can read has been written.
template <typename Pixel>
void FillPropertyMap(const PF_EffectWorld& source, A_long property, PF_EffectWorld& map) {
  const A_long width = std::min(source.width, map.width);
  const A_long height = std::min(source.height, map.height);
  for (A_long y = 0; y < map.height; ++y) {
    float* values = reinterpret_cast<float*>(static_cast<char*>(map.data) +
                                             static_cast<std::ptrdiff_t>(y) * map.rowbytes);
    A_long x = 0;
    if (y < height) {
      const char* row =
          static_cast<const char*>(source.data) + static_cast<std::ptrdiff_t>(y) * source.rowbytes;
      DriverTraits<Pixel>::ReadPropertyRow(reinterpret_cast<const Pixel*>(row), width, property, values);
      x = std::max<A_long>(width, 0);
    }
    for (; x < map.width; ++x) values[x] = 0.0f;
  }
}

template <typename Pixel>
PF_Err RenderStreaks(RenderContext& context) {
  PF_InData* in_data = context.in_data;
  PF_EffectWorld* input = context.input_world;
  PF_EffectWorld* output = context.output;

  const PixelScale scale = ComputePixelScale(*in_data);
  const RenderSettings settings = ReadRenderSettings(in_data);

  // Declared before the map world so that on every way out the map world is disposed
  // first and the layer given back after it.
  ParamCheckout vector_map(context, VectorMap);
  PF_Err err = vector_map.Checkout();
  if (err != PF_Err_NONE) return err;

  // A chosen map layer is drawn into the output, which the iteration overwrites later
  // anyway; the layer can then go back to the host before the map is built.
  PF_EffectWorld* map_source = input;
  if (PF_EffectWorld* layer = vector_map.World()) {
    err = in_data->utils->copy(in_data->effect_ref, layer, output, nullptr, nullptr);
    if (err != PF_Err_NONE) return err;
    err = vector_map.Checkin();
    if (err != PF_Err_NONE) return err;
    map_source = output;
  }

  // The map covers the layer; it also covers the output should a host hand over a
  // larger one, because the kernels read the map at every output pixel.
  ScratchWorld map_world(context);
  err = map_world.Create(std::max(input->width, output->width), std::max(input->height, output->height),
                         PF_PixelFormat_ARGB32, false);
  if (err != PF_Err_NONE) return err;
  PF_EffectWorld* map = map_world.World();
  if (map == nullptr) {
    // An empty frame has no pixels to map and none to render. Otherwise the host
    // reported success without giving memory.
    const bool empty = input->width <= 0 || input->height <= 0 || output->width <= 0 || output->height <= 0;
    return empty ? PF_Err_NONE : PF_Err_OUT_OF_MEMORY;
  }

  FillPropertyMap<Pixel>(*map_source, settings.property, *map);
  err = in_data->inter.progress(in_data->effect_ref, kProgressMapBuilt, kProgressTotal);
  if (err != PF_Err_NONE) return err;

  if (settings.map_softness > 0.0) {
    const double softness = std::min(settings.map_softness, kLargestSoftness);
    // Without working memory the map stays unsoftened in that direction; the render
    // goes on.
    SoftenMap(scale.scale_x * softness, scale.scale_y * softness, *map);
  }
  err = in_data->inter.progress(in_data->effect_ref, kProgressMapSoftened, kProgressTotal);
  if (err != PF_Err_NONE) return err;

  KernelParams params;
  FillKernelParams(settings, scale, in_data, input, map, params);
  const StreakChoice<Pixel> streak = ChooseStreak<Pixel>(settings.type, input);
  if (streak.kernel == nullptr) return PF_Err_NONE;  // no such type: the output stays as it is
  params.sampling_float = DriverTraits<Pixel>::SamplingSuite(context);

  return DriverTraits<Pixel>::Iterate(in_data, input->height, streak.source, &params, streak.kernel, output);
}

}  // namespace

// The three depths, in one place.
PF_Err Render8(RenderContext& context) { return RenderStreaks<PF_Pixel8>(context); }
PF_Err Render16(RenderContext& context) { return RenderStreaks<PF_Pixel16>(context); }
PF_Err RenderFloat(RenderContext& context) { return RenderStreaks<PF_PixelFloat>(context); }

}  // namespace wispfield
