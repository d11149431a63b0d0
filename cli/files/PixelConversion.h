// The shared conversion between a file's values and the host's pixels: which file
// channels feed red, green, blue and alpha, the integer depths' scales, and associated
// alpha divided on reading and multiplied on writing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "cli/HostImage.h"

namespace wispfield::cli {

// Which file channels feed red, green, blue and alpha (-1: none).
struct ChannelMap {
  int colour[3] = {-1, -1, -1};
  int alpha = -1;
  int end = 0;  // one past the last channel read
};

// The integer depths of files: their full scale, and how one of their values becomes
// the host's and back (16 bits: file 0..65535, host 0..32768).
template <typename T>
struct IntegerFile;
template <>
struct IntegerFile<uint8_t> {
  using Pixel = PF_Pixel8;
  static constexpr uint32_t kFull = 255;
  static A_u_char ToHost(uint32_t value) { return static_cast<A_u_char>(value); }
  static uint8_t ToFile(A_u_char value) { return value; }
};
template <>
struct IntegerFile<uint16_t> {
  using Pixel = PF_Pixel16;
  static constexpr uint32_t kFull = 65535;
  static A_u_short ToHost(uint32_t value) { return FileToHost16(value); }
  static uint16_t ToFile(A_u_short value) { return HostToFile16(value); }
};

// One row of file values, `channels` per pixel, into the host's layout: the map picks
// the channels, missing alpha is opaque, and associated colour is divided by alpha
// (rounded, in 64 bits: a 16-bit channel times 65535 does not fit 32).
template <typename T>
void HostRow(const T* src, int width, int channels, const ChannelMap& map, bool associated,
             typename IntegerFile<T>::Pixel* dst) {
  using File = IntegerFile<T>;
  for (int x = 0; x < width; ++x, src += channels) {
    const uint32_t a = map.alpha < 0 ? File::kFull : src[map.alpha];
    uint32_t c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = map.colour[k] < 0 ? 0u : src[map.colour[k]];
      if (associated) {
        c[k] = a == 0 ? 0
                      : static_cast<uint32_t>(
                            std::min<uint64_t>(File::kFull, (uint64_t{c[k]} * File::kFull + a / 2) / a));
      }
    }
    dst[x] = {File::ToHost(a), File::ToHost(c[0]), File::ToHost(c[1]), File::ToHost(c[2])};
  }
}

inline void HostRow(const float* src, int width, int channels, const ChannelMap& map, bool associated,
                    PF_PixelFloat* dst) {
  for (int x = 0; x < width; ++x, src += channels) {
    const float a = map.alpha < 0 ? 1.0f : src[map.alpha];
    float c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = map.colour[k] < 0 ? 0.0f : src[map.colour[k]];
      // Where alpha is 0 the colour is left as stored, as there is nothing to divide.
      if (associated && a != 0.0f) c[k] = c[k] / a;
    }
    dst[x] = {a, c[0], c[1], c[2]};
  }
}

// One row in the file's channel order (red, green, blue, then alpha when the format has
// it) and type: the bytes, 16-bit words scaled to the file's range, or floats, these
// multiplied by alpha where the file stores associated alpha.
template <typename T>
void FileRow(const HostImage& image, int y, int channels, T* dst) {
  using File = IntegerFile<T>;
  const auto* row = image.PixelRow<typename File::Pixel>(y);
  for (int x = 0; x < image.Width(); ++x, dst += channels) {
    const auto& p = row[x];
    dst[0] = File::ToFile(p.red);
    dst[1] = File::ToFile(p.green);
    dst[2] = File::ToFile(p.blue);
    if (channels == 4) dst[3] = File::ToFile(p.alpha);
  }
}

template <typename Pixel>
void FloatRow(const Pixel* row, int width, float full, bool premultiply, int channels, float* dst) {
  for (int x = 0; x < width; ++x, dst += channels) {
    const Pixel& p = row[x];
    float a, r, g, b;
    if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
      a = p.alpha, r = p.red, g = p.green, b = p.blue;
    } else {
      a = p.alpha / full, r = p.red / full, g = p.green / full, b = p.blue / full;
    }
    if (premultiply) {
      r *= a;
      g *= a;
      b *= a;
    }
    dst[0] = r;
    dst[1] = g;
    dst[2] = b;
    if (channels == 4) dst[3] = a;
  }
}

inline void FileRow(const HostImage& image, int y, int channels, bool premultiply, float* dst) {
  switch (image.GetDepth()) {
    case Depth::k8:
      return FloatRow(image.PixelRow<PF_Pixel8>(y), image.Width(), 255.0f, premultiply, channels, dst);
    case Depth::k16:
      return FloatRow(image.PixelRow<PF_Pixel16>(y), image.Width(), 32768.0f, premultiply, channels, dst);
    case Depth::k32:
      return FloatRow(image.PixelRow<PF_PixelFloat>(y), image.Width(), 1.0f, premultiply, channels, dst);
  }
}

}  // namespace wispfield::cli
