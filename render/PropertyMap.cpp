#include "render/PropertyMap.h"

#include <algorithm>
#include <type_traits>

#include "protocol/WispfieldParams.h"

namespace wispfield {

namespace {

// What differs between the depths. Sums and differences of channels are formed in
// `Exact`: a 32-bit integer for the integer depths (so they are exact and their order
// does not matter) and single precision for float pixels (where the order written in
// the readers below is the order that counts). Everything else is shared.
template <typename Pixel>
struct PropertyTraits;

template <>
struct PropertyTraits<PF_Pixel8> {
  using Channel = A_u_char;
  using Exact = A_long;
  // 1/255 rounded to single: 255 x it is exactly 1.0f.
  static constexpr float kUnit = 0.003921568859368563f;
  static constexpr double kLuminance = 1.0 / (385.0 * 255.0 * 255.0);
  static constexpr double kLightness = 1.0 / (3.0 * 255.0 * 255.0);
  static float Normalise(Channel v) { return static_cast<float>(v) * kUnit; }
};

template <>
struct PropertyTraits<PF_Pixel16> {
  using Channel = A_u_short;
  using Exact = A_long;
  static constexpr float kUnit = 1.0f / 32768.0f;  // exact
  static constexpr double kLuminance = 1.0 / (385.0 * 32768.0 * 32768.0);
  static constexpr double kLightness = 1.0 / (3.0 * 32768.0 * 32768.0);
  static float Normalise(Channel v) { return static_cast<float>(v) * kUnit; }
};

template <>
struct PropertyTraits<PF_PixelFloat> {
  using Channel = float;
  using Exact = float;
  static constexpr double kLuminance = 1.0 / 385.0;
  static constexpr double kLightness = 1.0 / 3.0;
  // Float channels are already in units of full scale, and stay unbounded.
  static float Normalise(Channel v) { return v; }
};

// 1/360 rounded to single.
constexpr float kInverseFullTurn = 0.0027777778450399637f;

// The decision order below (strict comparisons, ties falling to the later branch) is
// part of the result: it fixes which branch a tie takes and so its exact value. With
// float pixels a comparison involving NaN is false.
template <typename Pixel>
float HueDegrees(const Pixel& p) {
  using Exact = typename PropertyTraits<Pixel>::Exact;
  const Exact r = static_cast<Exact>(p.red);
  const Exact g = static_cast<Exact>(p.green);
  const Exact b = static_cast<Exact>(p.blue);

  Exact d;
  Exact numerator;
  float offset;  // which sixth of the circle the branch starts at, in units of 60 degrees
  if (r > g) {
    if (r > b) {
      d = g > b ? r - b : r - g;
      numerator = g - b;
      offset = 0.0f;
    } else {
      d = b - g;
      numerator = r - g;
      offset = 4.0f;
    }
  } else if (g > b) {
    d = b > r ? g - r : g - b;
    numerator = b - r;
    offset = 2.0f;
  } else {
    d = b - r;
    numerator = r - g;
    offset = 4.0f;
  }
  if (d == 0) return 0.0f;  // grey

  float h = static_cast<float>(numerator) * (1.0f / static_cast<float>(d));
  // The red branch adds nothing; adding 0.0f there would turn -0.0f into +0.0f.
  if (offset != 0.0f) h = h + offset;
  h = h * 60.0f;
  if (h < 0.0f) h = h + 360.0f;
  return h;
}

template <typename Pixel>
typename PropertyTraits<Pixel>::Channel Chroma(const Pixel& p) {
  using Channel = typename PropertyTraits<Pixel>::Channel;
  const Channel r = p.red, g = p.green, b = p.blue;
  // Each branch subtracts the smaller from the larger, so the integer difference fits
  // the channel type exactly.
  if (r > g) {
    if (r > b) return static_cast<Channel>(g > b ? r - b : r - g);
    return static_cast<Channel>(b - g);
  }
  if (g > b) return static_cast<Channel>(b > r ? g - r : g - b);
  return static_cast<Channel>(b - r);
}

// One property of one pixel, the property fixed at compile time so that a row of pixels
// runs one straight loop.
template <MapProperty kProperty, typename Pixel>
float PropertyOf(const Pixel& p) {
  using Traits = PropertyTraits<Pixel>;
  using Exact = typename Traits::Exact;
  const Exact r = static_cast<Exact>(p.red);
  const Exact g = static_cast<Exact>(p.green);
  const Exact b = static_cast<Exact>(p.blue);
  const double alpha = static_cast<double>(p.alpha);

  if constexpr (kProperty == MapProperty::Red) {
    return Traits::Normalise(p.red);
  } else if constexpr (kProperty == MapProperty::Green) {
    return Traits::Normalise(p.green);
  } else if constexpr (kProperty == MapProperty::Blue) {
    return Traits::Normalise(p.blue);
  } else if constexpr (kProperty == MapProperty::Alpha) {
    return Traits::Normalise(p.alpha);
  } else if constexpr (kProperty == MapProperty::Luminance) {
    const Exact s = (static_cast<Exact>(204) * g + static_cast<Exact>(117) * r) + static_cast<Exact>(64) * b;
    return static_cast<float>(static_cast<double>(s) * alpha * Traits::kLuminance);
  } else if constexpr (kProperty == MapProperty::Lightness) {
    const Exact t = (g + r) + b;
    return static_cast<float>(static_cast<double>(t) * alpha * Traits::kLightness);
  } else if constexpr (kProperty == MapProperty::Hue) {
    return HueDegrees(p) * kInverseFullTurn;
  } else {
    static_assert(kProperty == MapProperty::Saturation);
    return Traits::Normalise(Chroma(p));
  }
}

template <MapProperty kProperty, typename Pixel>
void PropertyRow(const Pixel* pixels, A_long count, float* values) {
  for (A_long x = 0; x < count; ++x) values[x] = PropertyOf<kProperty>(pixels[x]);
}

// Calls `use` with `property` as a compile-time constant (a std::integral_constant), so
// that it can pick its PropertyOf / PropertyRow instantiation; false, without calling
// it, for a property the popup does not offer.
template <typename Pixel, typename Use>
bool WithProperty(A_long property, Use&& use) {
  switch (static_cast<MapProperty>(property)) {
    case MapProperty::Red:
      return use(std::integral_constant<MapProperty, MapProperty::Red>{}), true;
    case MapProperty::Green:
      return use(std::integral_constant<MapProperty, MapProperty::Green>{}), true;
    case MapProperty::Blue:
      return use(std::integral_constant<MapProperty, MapProperty::Blue>{}), true;
    case MapProperty::Alpha:
      return use(std::integral_constant<MapProperty, MapProperty::Alpha>{}), true;
    case MapProperty::Luminance:
      return use(std::integral_constant<MapProperty, MapProperty::Luminance>{}), true;
    case MapProperty::Lightness:
      return use(std::integral_constant<MapProperty, MapProperty::Lightness>{}), true;
    case MapProperty::Hue:
      return use(std::integral_constant<MapProperty, MapProperty::Hue>{}), true;
    case MapProperty::Saturation:
      return use(std::integral_constant<MapProperty, MapProperty::Saturation>{}), true;
  }
  return false;
}

template <typename Pixel>
float ReadProperty(const Pixel& p, A_long property) {
  float value = 0.0f;  // not a property the popup offers: a flat map
  WithProperty<Pixel>(property, [&](auto chosen) { value = PropertyOf<decltype(chosen)::value>(p); });
  return value;
}

template <typename Pixel>
void ReadPropertyRow(const Pixel* pixels, A_long count, A_long property, float* values) {
  const bool known = WithProperty<Pixel>(
      property, [&](auto chosen) { PropertyRow<decltype(chosen)::value>(pixels, count, values); });
  if (!known) std::fill(values, values + count, 0.0f);
}

}  // namespace

// The three depths, in one place.
float ReadProperty8(const PF_Pixel8* pixel, A_long property) { return ReadProperty(*pixel, property); }
float ReadProperty16(const PF_Pixel16* pixel, A_long property) { return ReadProperty(*pixel, property); }
float ReadPropertyFloat(const PF_PixelFloat* pixel, A_long property) {
  return ReadProperty(*pixel, property);
}

void ReadPropertyRow8(const PF_Pixel8* pixels, A_long count, A_long property, float* values) {
  ReadPropertyRow(pixels, count, property, values);
}
void ReadPropertyRow16(const PF_Pixel16* pixels, A_long count, A_long property, float* values) {
  ReadPropertyRow(pixels, count, property, values);
}
void ReadPropertyRowFloat(const PF_PixelFloat* pixels, A_long count, A_long property, float* values) {
  ReadPropertyRow(pixels, count, property, values);
}

float HueDegrees8(const PF_Pixel8* pixel) { return HueDegrees(*pixel); }
float HueDegrees16(const PF_Pixel16* pixel) { return HueDegrees(*pixel); }
float HueDegreesFloat(const PF_PixelFloat* pixel) { return HueDegrees(*pixel); }

A_u_char Chroma8(const PF_Pixel8* pixel) { return Chroma(*pixel); }
A_u_short Chroma16(const PF_Pixel16* pixel) { return Chroma(*pixel); }
float ChromaFloat(const PF_PixelFloat* pixel) { return Chroma(*pixel); }

}  // namespace wispfield
