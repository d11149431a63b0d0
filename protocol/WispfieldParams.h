// The effect's parameters: their positions in the host's parameter array (which the host
// also stores as their ids in projects, so they never change) and the popup values.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

enum ParamIndex : A_long {
  Input = 0,  // the layer the effect is applied to; supplied by the host
  Type = 1,
  Amount = 2,
  AngleOffset = 3,
  RidgeSmoothness = 4,  // shown as "Revolutions" for the direction types
  VectorMap = 5,
  Property = 6,
  MapSoftness = 7,
  ParamCount = 8,
};

// The "Type" popup, 1-based as the host delivers popup values.
enum class BlurType : A_long {
  Natural = 1,
  ConstantLength = 2,
  Perpendicular = 3,
  DirectionCenter = 4,
  DirectionFading = 5,
};

// The "Property" popup, 1-based.
enum class MapProperty : A_long {
  Red = 1,
  Green = 2,
  Blue = 3,
  Alpha = 4,
  Luminance = 5,
  Lightness = 6,
  Hue = 7,
  Saturation = 8,
};

}  // namespace wispfield
