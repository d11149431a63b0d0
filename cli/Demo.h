// The demo's images and settings, also used by the tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/HostImage.h"

namespace wispfield::cli {

inline constexpr int kDemoWidth = 480;
inline constexpr int kDemoHeight = 300;

// A colourful 8-bit source: a hue sweep over a checkerboard with white dots.
HostImage DemoSource(int width, int height);
// A smooth grey 8-bit map, read through the default "Lightness".
HostImage DemoMap(int width, int height);

struct DemoRender {
  const char* file;   // file name without extension, also the --type name
  const char* label;  // the popup's label
  int type;
  double amount;
  double ridge;  // "Ridge Smoothness", or "Revolutions" for the direction types
};
// The five renders, in popup order, each with an amount that shows it well on the
// demo's images with the demo map as "Vector Map".
const std::vector<DemoRender>& DemoRenders();

// The tiles side by side in the given order, each reduced by `reduce`, with its label
// above it when a font is found (`*labelled` says whether).
HostImage ContactSheet(const std::vector<std::pair<std::string, const HostImage*>>& tiles, int reduce,
                       bool* labelled);

}  // namespace wispfield::cli
