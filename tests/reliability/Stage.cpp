/*
 * Builds one effect command in the mini host and runs it, so that a test can replay the same scene
 * with a different fault each time. The constructor paints the input and map, keeps a copy of
 * their bytes, and, except for a parameter-setup scene, registers the parameters and sets their
 * values. A caller then arms faults on the host and calls Run, which sends the command chosen by
 * the scene. Afterwards LayersUntouched compares both layers with the kept bytes.
 */
#include "tests/reliability/Stage.h"

#include <cstring>
#include <stdexcept>

#include "protocol/WispfieldParams.h"

namespace wispfield::reliability {

using minihost::Depth;
using minihost::World;

// Also serves as the gtest parameter label, so it must be unique among the scenes and hold only
// letters, digits and underscores. Scales are therefore written as numerator and denominator, and
// left out when 1/1. A default scene gives Render_Depth8_Type1_OwnMap_9x6_Frame0.
std::string Scene::Name() const {
  switch (command) {
    case Command::kParamsSetup:
      return "ParamsSetup";
    case Command::kUpdateParamsUI:
      return std::string(ui_cmd == PF_Cmd_USER_CHANGED_PARAM ? "UserChangedParam" : "UpdateParamsUI") +
             "_Type" + std::to_string(type) + "_Host" + std::to_string(major) + "_" + std::to_string(minor);
    case Command::kRender:
      break;
  }
  const char* depth_name = depth == Depth::k8 ? "Depth8" : depth == Depth::k16 ? "Depth16" : "Float";
  return std::string("Render_") + depth_name + "_Type" + std::to_string(type) +
         (map_layer ? "_MapLayer" : "_OwnMap") + "_" + std::to_string(width) + "x" + std::to_string(height) +
         "_Frame" + std::to_string(frame) +
         (downsample.num != 1 || downsample.den != 1
              ? "_Down" + std::to_string(downsample.num) + "_" + std::to_string(downsample.den)
              : "") +
         (pixel_aspect.num != 1 || pixel_aspect.den != 1
              ? "_Aspect" + std::to_string(pixel_aspect.num) + "_" + std::to_string(pixel_aspect.den)
              : "");
}

void PaintPattern(World& world, unsigned seed) {
  for (A_long y = 0; y < world.height(); ++y) {
    for (A_long x = 0; x < world.width(); ++x) {
      // A small hash, so that neighbouring pixels differ in every channel and the map
      // has slopes in both directions.
      unsigned h = seed * 2654435761u ^ static_cast<unsigned>(x) * 40503u ^ static_cast<unsigned>(y) * 9973u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // Each channel takes its own bits of the hash. Alpha stays within 128..255, so no pixel is
      // fully transparent.
      const unsigned a = 128 + (h & 127), r = (h >> 7) & 255, g = (h >> 15) & 255, b = (h >> 23) & 255;
      switch (world.depth()) {
        case Depth::k8:
          world.At<PF_Pixel8>(x, y) = {static_cast<A_u_char>(a), static_cast<A_u_char>(r),
                                       static_cast<A_u_char>(g), static_cast<A_u_char>(b)};
          break;
        case Depth::k16:
          // The largest values are 255 * 128 = 32640, and 32640 + 127 = 32767 for green, whose low
          // bits give it levels that 8 bits cannot hold.
          world.At<PF_Pixel16>(x, y) = {static_cast<A_u_short>(a * 128), static_cast<A_u_short>(r * 128),
                                        static_cast<A_u_short>(g * 128 + (h & 127)),
                                        static_cast<A_u_short>(b * 128)};
          break;
        case Depth::kFloat:
          // One channel a little beyond 1, as float layers may be.
          world.At<PF_PixelFloat>(x, y) = {a / 255.0f, r / 255.0f, g / 240.0f, b / 255.0f};
          break;
      }
    }
  }
}

std::vector<std::uint8_t> PixelBytes(const World& world) {
  std::vector<std::uint8_t> bytes;
  const std::size_t row = static_cast<std::size_t>(world.width()) * minihost::PixelSize(world.depth());
  // Copies row by row because rows may be padded; padding is checked separately by PaddingIntact.
  for (A_long y = 0; y < world.height(); ++y) bytes.insert(bytes.end(), world.Row(y), world.Row(y) + row);
  return bytes;
}

Stage::Stage(const minihost::Module& module, const Scene& scene, int threads)
    : scene_(scene),
      input_(scene.width, scene.height, scene.depth),
      map_(scene.width, scene.height, scene.depth),
      output_(scene.width, scene.height, scene.depth, minihost::Fill::kGarbage),
      host_(module.entry()) {
  PaintPattern(input_, 1);
  PaintPattern(map_, 2);
  input_bytes_ = PixelBytes(input_);
  map_bytes_ = PixelBytes(map_);
  host_.SetThreads(threads);
  host_.SetVersion(scene.major, scene.minor);
  // Run sends the setup itself for this scene, so registering here would do it twice.
  if (scene.command == Command::kParamsSetup) return;

  if (host_.ParamsSetup() != PF_Err_NONE) throw std::runtime_error("parameter setup failed");
  // The host is given the address of a member, here and for the map.
  host_.SetInputLayer(&input_);
  host_.SetPopup(Type, scene.type);
  // Animated, so that renders of different frames differ.
  host_.SetKeyframes(Amount, {{0, 3.0}, {30, 12.0}});
  host_.SetValue(AngleOffset, 30.0);
  host_.SetValue(RidgeSmoothness, 0.5);
  // Varies with the type while staying within 1..8: type 1 picks 2, type 5 picks 6.
  host_.SetPopup(Property, 1 + scene.type % 8);
  host_.SetValue(MapSoftness, 2.0);
  if (scene.map_layer) host_.SetLayer(VectorMap, &map_);
  host_.SetTime(scene.frame, 1, 30);
  host_.SetDownsample(scene.downsample, scene.downsample);
  host_.SetPixelAspect(scene.pixel_aspect);
}

PF_Err Stage::Run() {
  // Drops the calls of the constructor's own setup; armed faults have to survive this.
  host_.ClearLog();
  switch (scene_.command) {
    case Command::kParamsSetup:
      return host_.ParamsSetup();
    case Command::kUpdateParamsUI:
      return host_.UpdateParamsUI(scene_.ui_cmd);
    case Command::kRender:
      break;
  }
  return host_.Render(output_);
}

bool Stage::LayersUntouched() const {
  return PixelBytes(input_) == input_bytes_ && PixelBytes(map_) == map_bytes_ && input_.PaddingIntact() &&
         map_.PaddingIntact();
}

}  // namespace wispfield::reliability
