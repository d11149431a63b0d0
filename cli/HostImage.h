// A picture in the host's own layout: alpha, red, green, blue per pixel at one of the
// host's three depths, straight (unassociated) colour, rows packed. Files are turned
// into this on reading and back on writing (ImageFiles.h); the render hands it to the
// host as a world.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "host/Protocol.h"

namespace wispfield::cli {

// Bits per channel as the host counts them: 8, 16 (0..32768) or 32 (float).
enum class Depth : int { k8 = 8, k16 = 16, k32 = 32 };

inline constexpr size_t PixelBytes(Depth depth) {
  return depth == Depth::k8 ? sizeof(PF_Pixel8) : depth == Depth::k16 ? sizeof(PF_Pixel16) : sizeof(PF_PixelFloat);
}

// The host's 16-bit channels run from 0 to 32768, files' from 0 to 65535. Both ways
// round to nearest: every host value survives the trip to a file and back, and a file
// value comes back at most 1 away (exactly when it is one of the 32769 values that
// HostToFile16 produces).
inline constexpr uint16_t FileToHost16(uint32_t file) {
  return static_cast<uint16_t>((file * 32768u + 32767u) / 65535u);
}
inline constexpr uint16_t HostToFile16(uint32_t host) {
  if (host > 32768u) host = 32768u;
  return static_cast<uint16_t>((host * 65535u + 16384u) / 32768u);
}

class HostImage {
 public:
  // Pixels whose every byte is 0 (transparent black), or left as the allocator gives
  // them, for an image about to be filled: memory a file's header asks for is then only
  // touched as its pixels arrive, so a damaged file claiming a huge size fails early.
  enum class Init { kZero, kNone };

  HostImage() = default;
  HostImage(int width, int height, Depth depth, Init init = Init::kZero);
  HostImage(const HostImage& other);
  HostImage& operator=(const HostImage& other);
  // A moved-from image is empty.
  HostImage(HostImage&& other) noexcept;
  HostImage& operator=(HostImage&& other) noexcept;

  int Width() const { return width_; }
  int Height() const { return height_; }
  Depth GetDepth() const { return depth_; }
  size_t RowBytes() const { return static_cast<size_t>(width_) * PixelBytes(depth_); }
  bool Empty() const { return width_ == 0 || height_ == 0; }

  uint8_t* Row(int y) { return data_.get() + static_cast<size_t>(y) * RowBytes(); }
  const uint8_t* Row(int y) const { return data_.get() + static_cast<size_t>(y) * RowBytes(); }
  template <typename Pixel>
  Pixel* PixelRow(int y) {
    return reinterpret_cast<Pixel*>(Row(y));
  }
  template <typename Pixel>
  const Pixel* PixelRow(int y) const {
    return reinterpret_cast<const Pixel*>(Row(y));
  }

  // One pixel as floats, 8-bit as value / 255, 16-bit as value / 32768: for drawing and
  // resampling, never on the exact paths.
  PF_PixelFloat GetFloat(int x, int y) const;
  // The reverse, rounding to nearest and clamping to the depth's range.
  void SetFloat(int x, int y, const PF_PixelFloat& pixel);

  // Same size, depth and bytes.
  bool operator==(const HostImage& other) const;

 private:
  size_t Size() const { return static_cast<size_t>(height_) * RowBytes(); }

  int width_ = 0;
  int height_ = 0;
  Depth depth_ = Depth::k8;
  std::unique_ptr<uint8_t[]> data_;
};

// The same picture at another depth (8-bit to float is value / 255, and so on; to the
// integer depths with rounding and clamping).
HostImage ConvertDepth(const HostImage& image, Depth depth);

// Reduced by whole factors: each output pixel is the box average of its factor_x x
// factor_y block (blocks at the right and bottom edges cover what is left), weighted by
// alpha so that transparent pixels lend no colour. The size is rounded up.
HostImage Reduce(const HostImage& image, int factor_x, int factor_y);

}  // namespace wispfield::cli
