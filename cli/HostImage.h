// A picture in the host's own layout: alpha, red, green, blue per pixel at one of the
// host's three depths, straight (unassociated) colour. It is a host world (rows padded
// as the host pads them): files are read straight into it and written straight from it
// (files/ImageFiles.h), and the render hands its world to the host as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "minihost/World.h"
#include "protocol/Protocol.h"

namespace wispfield::cli {

// Bits per channel as the host counts them: 8, 16 (0..32768) or 32 (float).
enum class Depth : int { k8 = 8, k16 = 16, k32 = 32 };

inline constexpr size_t PixelBytes(Depth depth) {
  return depth == Depth::k8    ? sizeof(PF_Pixel8)
         : depth == Depth::k16 ? sizeof(PF_Pixel16)
                               : sizeof(PF_PixelFloat);
}

// The host's name for the same depth.
minihost::Depth HostDepth(Depth depth);

// The host's 16-bit channels run from 0 to 32768, files' from 0 to 65535. Both ways
// round to nearest: every host value survives the trip to a file and back, and a file
// value comes back at most 1 away (exactly when it is one of the 32769 values that
// HostToFile16 produces). File values are 0 to 65535; host values above 32768 are full
// scale. Each is the rounded quotient in its cheapest form, the same for every value
// (checked where they are compiled, HostImage.cpp): (file * 32768 + 32767) / 65535 is
// (file + 1) / 2, and (host * 65535 + 16384) / 32768 is 2 host, less 1 above 16384.
inline constexpr uint16_t FileToHost16(uint32_t file) { return static_cast<uint16_t>((file + 1u) >> 1); }
inline constexpr uint16_t HostToFile16(uint32_t host) {
  if (host > 32768u) host = 32768u;
  return static_cast<uint16_t>(2u * host - (host > 16384u ? 1u : 0u));
}
// Whether a 16-bit file value fails to come back from the host's 0..32768: 1 for the
// odd values up to 32767 and the even ones above 32768, else 0. HostToFile16 gives
// back even values below 32768, and odd ones or 32768 itself from there.
inline constexpr uint32_t Lost16(uint32_t file) { return (file ^ (file > 32768u ? 1u : 0u)) & 1u; }

class HostImage {
 public:
  // Every byte of the pixels is 0 (transparent black). The memory comes zeroed from the
  // allocator, so what a file's header asks for is only touched as its pixels arrive
  // and a damaged file claiming a huge size fails early.
  HostImage() = default;
  HostImage(int width, int height, Depth depth);
  HostImage(const HostImage& other);
  HostImage& operator=(const HostImage& other);
  // A moved-from image is empty; pointers into the pixels stay valid in the new owner.
  HostImage(HostImage&& other) noexcept;
  HostImage& operator=(HostImage&& other) noexcept;

  int Width() const { return world_.width(); }
  int Height() const { return world_.height(); }
  Depth GetDepth() const { return depth_; }
  // The bytes of the pixels of one row; Stride() is the distance between rows, larger.
  size_t RowBytes() const { return static_cast<size_t>(Width()) * PixelBytes(depth_); }
  size_t Stride() const { return static_cast<size_t>(world_.rowbytes()); }
  bool Empty() const { return Width() == 0 || Height() == 0; }

  uint8_t* Row(int y) { return world_.Row(y); }
  const uint8_t* Row(int y) const { return world_.Row(y); }
  template <typename Pixel>
  Pixel* PixelRow(int y) {
    return reinterpret_cast<Pixel*>(Row(y));
  }
  template <typename Pixel>
  const Pixel* PixelRow(int y) const {
    return reinterpret_cast<const Pixel*>(Row(y));
  }

  // The host world that holds the pixels, for handing to the host.
  minihost::World& World() { return world_; }
  const minihost::World& World() const { return world_; }

  // One pixel as floats, 8-bit as value / 255, 16-bit as value / 32768: for drawing and
  // resampling, never on the exact paths.
  PF_PixelFloat GetFloat(int x, int y) const;
  // The reverse, rounding to nearest and clamping to the depth's range.
  void SetFloat(int x, int y, const PF_PixelFloat& pixel);
  // SetFloat for a whole row of Width() pixels.
  void SetFloatRow(int y, const PF_PixelFloat* pixels);

  // Same size, depth and pixel bytes (the padding between rows is not compared).
  bool operator==(const HostImage& other) const;

 private:
  Depth depth_ = Depth::k8;
  minihost::World world_;
};

// One channel value of SetFloat's: `value` rounded and clamped to an integer depth's range
// (0..255 or 0..32768).
uint16_t QuantizedChannel(float value, Depth depth);

// The same picture at another depth (8-bit to float is value / 255, and so on; to the
// integer depths with rounding and clamping).
HostImage ConvertDepth(const HostImage& image, Depth depth);

// Reduced by whole factors: each output pixel is the box average of its factor_x x
// factor_y block (blocks at the right and bottom edges cover what is left), weighted by
// alpha so that transparent pixels lend no colour. The size is rounded up.
HostImage Reduce(const HostImage& image, int factor_x, int factor_y);

}  // namespace wispfield::cli
