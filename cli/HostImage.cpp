/*
 * Stores a frame as a minihost::World at one of three depths and converts its pixels between
 * 8-bit, 16-bit and float. Full value is 255 at 8 bits and 32768, not 65535, at 16 bits; float
 * pixels are stored unchanged. GetFloat and SetFloat choose the pixel type from depth_, so depth_
 * and the world must change together. ConvertDepth and Reduce build new images on top of these
 * two, and both hand back a plain copy when there is nothing to do.
 */
#include "cli/HostImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace wispfield::cli {

namespace {

// The 16-bit conversions' cheap forms against the rounded quotients they stand for, and
// Lost16 against the round trip, for every value.
constexpr bool SixteenBitFormsHold() {
  // Adding half the divisor before dividing rounds to nearest: 65535 gives 2147483647 / 65535 =
  // 32768. That sum is the largest here and still fits in 32 bits.
  for (uint32_t file = 0; file <= 65535u; ++file) {
    if (FileToHost16(file) != (file * 32768u + 32767u) / 65535u) return false;
    if (Lost16(file) != (HostToFile16(FileToHost16(file)) != file ? 1u : 0u)) return false;
  }
  for (uint32_t host = 0; host <= 32768u; ++host) {
    if (HostToFile16(host) != (host * 65535u + 16384u) / 32768u) return false;
  }
  return true;
}
// Evaluated at compile time, so a change to the conversions that is off for even one value stops
// the build.
static_assert(SixteenBitFormsHold());

}  // namespace

minihost::Depth HostDepth(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return minihost::Depth::k8;
    case Depth::k16:
      return minihost::Depth::k16;
    case Depth::k32:
      break;
  }
  return minihost::Depth::kFloat;
}

// The tool is a production host: its images' padding is left zero, so that a frame's
// pages are first touched by the threads that read or render its pixels.
HostImage::HostImage(int width, int height, Depth depth)
    : depth_(depth),
      world_(width, height, HostDepth(depth), minihost::Fill::kZero, minihost::Padding::kZero) {}

HostImage::HostImage(const HostImage& other) : HostImage(other.Width(), other.Height(), other.depth_) {
  for (int y = 0; y < Height(); ++y) std::memcpy(Row(y), other.Row(y), RowBytes());
}

HostImage& HostImage::operator=(const HostImage& other) {
  // The copy is made in a temporary and then moved in, so if the allocation throws, this image
  // keeps its old pixels.
  if (this != &other) *this = HostImage(other);
  return *this;
}

HostImage::HostImage(HostImage&& other) noexcept : depth_(other.depth_), world_(std::move(other.world_)) {
  // The source is given a fresh, empty world, so it does not depend on what the move left behind.
  other.world_ = minihost::World();
}

HostImage& HostImage::operator=(HostImage&& other) noexcept {
  depth_ = other.depth_;
  world_ = std::move(other.world_);
  other.world_ = minihost::World();
  return *this;
}

bool HostImage::operator==(const HostImage& other) const {
  // Sizes and depths must agree before the rows are compared, or memcmp could read past the
  // shorter one. The comparison is by bytes, so at float depth 0.0 and -0.0 differ, while NaNs
  // with the same bits are equal.
  if (Width() != other.Width() || Height() != other.Height() || depth_ != other.depth_) return false;
  for (int y = 0; y < Height(); ++y) {
    if (std::memcmp(Row(y), other.Row(y), RowBytes()) != 0) return false;
  }
  return true;
}

namespace {

template <typename T>
T Quantize(float value, float full) {
  // Halves round up: 0.5 at 8 bits is 127.5 and becomes 128. Values outside 0 to 1 are clamped to
  // the ends.
  float v = std::clamp(value, 0.0f, 1.0f) * full;
  if (!(v >= 0.0f)) v = 0.0f;  // NaN
  return static_cast<T>(std::lround(v));
}

// A float pixel in an integer pixel type whose full value is `full`.
template <typename Pixel>
Pixel Quantized(const PF_PixelFloat& f, float full) {
  using Channel = decltype(Pixel::alpha);
  // The values are assigned by position, so their order must follow the pixel struct: alpha, red,
  // green, blue.
  return {Quantize<Channel>(f.alpha, full), Quantize<Channel>(f.red, full), Quantize<Channel>(f.green, full),
          Quantize<Channel>(f.blue, full)};
}

template <typename Pixel>
void QuantizeRow(const PF_PixelFloat* pixels, int width, float full, Pixel* row) {
  for (int x = 0; x < width; ++x) row[x] = Quantized<Pixel>(pixels[x], full);
}

}  // namespace

uint16_t QuantizedChannel(float value, Depth depth) {
  // Any depth other than k8 uses the 16-bit scale, k32 included.
  return Quantize<uint16_t>(value, depth == Depth::k8 ? 255.0f : 32768.0f);
}

PF_PixelFloat HostImage::GetFloat(int x, int y) const {
  switch (depth_) {
    case Depth::k8: {
      const PF_Pixel8& p = PixelRow<PF_Pixel8>(y)[x];
      return {p.alpha / 255.0f, p.red / 255.0f, p.green / 255.0f, p.blue / 255.0f};
    }
    case Depth::k16: {
      const PF_Pixel16& p = PixelRow<PF_Pixel16>(y)[x];
      return {p.alpha / 32768.0f, p.red / 32768.0f, p.green / 32768.0f, p.blue / 32768.0f};
    }
    case Depth::k32:
      break;
  }
  return PixelRow<PF_PixelFloat>(y)[x];
}

void HostImage::SetFloat(int x, int y, const PF_PixelFloat& f) {
  switch (depth_) {
    case Depth::k8:
      PixelRow<PF_Pixel8>(y)[x] = Quantized<PF_Pixel8>(f, 255.0f);
      return;
    case Depth::k16:
      PixelRow<PF_Pixel16>(y)[x] = Quantized<PF_Pixel16>(f, 32768.0f);
      return;
    case Depth::k32:
      PixelRow<PF_PixelFloat>(y)[x] = f;
      return;
  }
}

void HostImage::SetFloatRow(int y, const PF_PixelFloat* pixels) {
  switch (depth_) {
    case Depth::k8:
      QuantizeRow(pixels, Width(), 255.0f, PixelRow<PF_Pixel8>(y));
      return;
    case Depth::k16:
      QuantizeRow(pixels, Width(), 32768.0f, PixelRow<PF_Pixel16>(y));
      return;
    case Depth::k32:
      // Float rows are copied bit for bit, so values outside 0 to 1 survive. `pixels` must hold a
      // full row.
      std::memcpy(Row(y), pixels, RowBytes());
      return;
  }
}

HostImage ConvertDepth(const HostImage& image, Depth depth) {
  if (image.GetDepth() == depth) return image;
  HostImage result(image.Width(), image.Height(), depth);
  for (int y = 0; y < image.Height(); ++y) {
    // Each pixel goes through float: 128 at 8 bits is 128 / 255 * 32768 = 16448.25 and is stored
    // as 16448 at 16 bits.
    for (int x = 0; x < image.Width(); ++x) result.SetFloat(x, y, image.GetFloat(x, y));
  }
  return result;
}

HostImage Reduce(const HostImage& image, int factor_x, int factor_y) {
  if (factor_x <= 1 && factor_y <= 1) return image;
  factor_x = std::max(factor_x, 1);
  factor_y = std::max(factor_y, 1);
  // Rounds up so that edge pixels are kept: 10 pixels by a factor of 4 give 3 blocks of 4, 4 and
  // 2. Each block holds at least one pixel, so count is never zero below.
  const int width = (image.Width() + factor_x - 1) / factor_x;
  const int height = (image.Height() + factor_y - 1) / factor_y;
  HostImage result(width, height, image.GetDepth());
  for (int oy = 0; oy < height; ++oy) {
    for (int ox = 0; ox < width; ++ox) {
      // Colour weighted by alpha, in double: a block of 64 float pixels adds up exactly
      // enough, and the weighting keeps the colour of transparent pixels out.
      double a = 0.0, r = 0.0, g = 0.0, b = 0.0, plain_r = 0.0, plain_g = 0.0, plain_b = 0.0;
      int count = 0;
      for (int y = oy * factor_y; y < std::min(image.Height(), (oy + 1) * factor_y); ++y) {
        for (int x = ox * factor_x; x < std::min(image.Width(), (ox + 1) * factor_x); ++x) {
          PF_PixelFloat p = image.GetFloat(x, y);
          a += p.alpha;
          r += static_cast<double>(p.red) * p.alpha;
          g += static_cast<double>(p.green) * p.alpha;
          b += static_cast<double>(p.blue) * p.alpha;
          plain_r += p.red;
          plain_g += p.green;
          plain_b += p.blue;
          ++count;
        }
      }
      PF_PixelFloat out;
      out.alpha = static_cast<float>(a / count);
      // An opaque pixel with red 1 beside a transparent one with red 0 gives alpha 0.5 and red 1 /
      // 1 = 1, not 0.5. When the alphas sum to zero the plain mean is used, which avoids dividing
      // by zero and keeps a colour in the pixel.
      if (a != 0.0) {
        out.red = static_cast<float>(r / a);
        out.green = static_cast<float>(g / a);
        out.blue = static_cast<float>(b / a);
      } else {
        out.red = static_cast<float>(plain_r / count);
        out.green = static_cast<float>(plain_g / count);
        out.blue = static_cast<float>(plain_b / count);
      }
      result.SetFloat(ox, oy, out);
    }
  }
  return result;
}

}  // namespace wispfield::cli
