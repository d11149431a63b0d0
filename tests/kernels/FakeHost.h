// A host just large enough for the streak kernels: a source world of one depth, a
// sampler that records every point it is asked for and answers with the source pixel
// the point falls in, a property map ringed with NaN, and maths from the C++ library.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kernels/KernelParams.h"
#include "kernels/StreakSampler.h"
#include "protocol/Protocol.h"

namespace wispfield {

// Found by argument lookup, so they live beside FixedPair.
inline bool operator==(const FixedPair& a, const FixedPair& b) { return a.x == b.x && a.y == b.y; }
inline void PrintTo(const FixedPair& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

}  // namespace wispfield

namespace wispfield::test {

template <typename Pixel>
constexpr bool kIsFloat = std::is_same_v<Pixel, PF_PixelFloat>;

// The order of the host's maths calls, so that a test can see the kernels use them.
struct MathsLog {
  std::string calls;
};
inline MathsLog& Maths() {
  static MathsLog log;
  return log;
}
inline double LoggedSqrt(double v) {
  Maths().calls += "sqrt ";
  return std::sqrt(v);
}
inline double LoggedCos(double v) {
  Maths().calls += "cos ";
  return std::cos(v);
}
inline double LoggedSin(double v) {
  Maths().calls += "sin ";
  return std::sin(v);
}

// The source layer and the host's sampling functions. A point whose pixel lies off the
// source, or on a pixel marked refused, fails: the host returns an error and writes
// nothing, so the kernel sees whatever its sample pixel held before.
template <typename Pixel>
class FakeHost {
 public:
  FakeHost(A_long width, A_long height, Pixel fill)
      : pixels_(static_cast<size_t>(width) * height, fill), refused_(pixels_.size(), false) {
    world.width = width;
    world.height = height;
    world.rowbytes = static_cast<A_long>(width * sizeof(Pixel));
    world.data = pixels_.data();
    sampling.src = &world;
    utils.subpixel_sample = &Sample<PF_Pixel8>;
    utils.subpixel_sample16 = &Sample<PF_Pixel16>;
    utils.ansi.sqrt = &LoggedSqrt;
    utils.ansi.cos = &LoggedCos;
    utils.ansi.sin = &LoggedSin;
    float_suite.subpixel_sample_float = &Sample<PF_PixelFloat>;
    in_data.utils = &utils;
    in_data.effect_ref = this;
    Maths().calls.clear();
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  Pixel& At(A_long x, A_long y) { return pixels_[static_cast<size_t>(y) * world.width + x]; }
  void Refuse(A_long x, A_long y) { refused_[static_cast<size_t>(y) * world.width + x] = true; }

  // What the samplers are handed: the float suite only at float depth.
  const PF_SamplingFloatSuite1* SamplingFloat() const { return kIsFloat<Pixel> ? &float_suite : nullptr; }

  PF_EffectWorld world{};
  PF_SampPB sampling{};
  PF_UtilCallbacks utils{};
  PF_SamplingFloatSuite1 float_suite{};
  PF_InData in_data{};
  std::vector<FixedPair> requests;

 private:
  template <typename Asked>
  static PF_Err Sample(PF_ProgPtr effect_ref, PF_Fixed x, PF_Fixed y, const PF_SampPB* params, Asked* dst) {
    auto* host = static_cast<FakeHost*>(effect_ref);
    if constexpr (!std::is_same_v<Asked, Pixel>) {
      ADD_FAILURE() << "sampled through the function of another depth";
      return PF_Err_BAD_CALLBACK_PARAM;
    } else {
      EXPECT_EQ(params->src, &host->world) << "the sampling block of the source must be handed on";
      host->requests.push_back({x, y});
      const A_long px = x >> 16;
      const A_long py = y >> 16;
      if (px < 0 || py < 0 || px >= host->world.width || py >= host->world.height)
        return PF_Err_BAD_CALLBACK_PARAM;
      if (host->refused_[static_cast<size_t>(py) * host->world.width + px]) return PF_Err_BAD_CALLBACK_PARAM;
      *dst = host->At(px, py);
      return PF_Err_NONE;
    }
  }

  std::vector<Pixel> pixels_;
  std::vector<bool> refused_;
};

// A property map with a one-pixel ring of NaN around it: a stencil that reads past the
// map's edge picks up NaN, and the kernel's empty result gives it away.
class FakeMap {
 public:
  FakeMap(A_long width, A_long height)
      : stride_(width + 2), values_(static_cast<size_t>(stride_) * (height + 2), std::nanf("")) {
    world.width = width;
    world.height = height;
    world.rowbytes = stride_ * 4;
    world.data = &values_[stride_ + 1];
    for (A_long y = 0; y < height; ++y)
      for (A_long x = 0; x < width; ++x) At(x, y) = 0.0f;
  }
  FakeMap(const FakeMap&) = delete;
  FakeMap& operator=(const FakeMap&) = delete;

  float& At(A_long x, A_long y) { return values_[static_cast<size_t>(y + 1) * stride_ + (x + 1)]; }
  template <typename F>
  void Fill(F value_at) {
    for (A_long y = 0; y < world.height; ++y)
      for (A_long x = 0; x < world.width; ++x) At(x, y) = static_cast<float>(value_at(x, y));
  }

  PF_EffectWorld world{};

 private:
  A_long stride_;
  std::vector<float> values_;
};

// The record as the driver fills it at full resolution with square pixels, for the
// slope types with Angle Offset 0; tests change what they are about.
template <typename Pixel>
KernelParams MakeParams(FakeHost<Pixel>& host, FakeMap& map, double amount) {
  KernelParams p{};
  p.source_width = host.world.width;
  p.source_height = host.world.height;
  p.ridge = 0.0;
  p.type = 1;
  p.map_pitch = map.world.rowbytes >> 2;
  p.base_angle = 1.5707963267948966;
  p.map = &map.world;
  p.cos_angle = 1.0;
  p.sin_angle = 0.0;
  p.scale_x = 1.0;
  p.scale_y = 1.0;
  p.amount_x = amount;
  p.amount_y = amount;
  p.sampling = host.sampling;
  p.in_data = &host.in_data;
  p.sampling_float = host.SamplingFloat();
  return p;
}

// `count` points from `start`, `step` apart, in the 32-bit arithmetic of the host.
inline std::vector<FixedPair> Streak(FixedPair start, FixedPair step, A_long count) {
  std::vector<FixedPair> points;
  for (A_long i = 0; i < count; ++i) {
    points.push_back(start);
    start.x = static_cast<PF_Fixed>(static_cast<uint32_t>(start.x) + static_cast<uint32_t>(step.x));
    start.y = static_cast<PF_Fixed>(static_cast<uint32_t>(start.y) + static_cast<uint32_t>(step.y));
  }
  return points;
}

// Those of `points` that lie on a source of the given size, which are the only ones the
// plain sampler asks the host for.
inline std::vector<FixedPair> OnSource(const std::vector<FixedPair>& points, A_long width, A_long height) {
  std::vector<FixedPair> kept;
  for (const FixedPair& p : points) {
    if (p.x >= 0 && p.y >= 0 && p.x <= (width - 1) * 65536 && p.y <= (height - 1) * 65536) kept.push_back(p);
  }
  return kept;
}

// A pixel given in fractions of the depth's full scale (255, 32768 or 1).
template <typename Pixel>
Pixel Scaled(double a, double r, double g, double b) {
  if constexpr (kIsFloat<Pixel>) {
    return Pixel{static_cast<float>(a), static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
  } else {
    using Channel = decltype(Pixel::alpha);
    const double full = std::is_same_v<Pixel, PF_Pixel8> ? 255.0 : 32768.0;
    return Pixel{static_cast<Channel>(a * full), static_cast<Channel>(r * full),
                 static_cast<Channel>(g * full), static_cast<Channel>(b * full)};
  }
}

// Recognisable colour that a kernel must leave alone when it writes only alpha.
template <typename Pixel>
Pixel Sentinel() {
  return Scaled<Pixel>(0.75, 0.125, 0.5, 0.25);
}

template <typename Pixel>
bool SameBits(const Pixel& a, const Pixel& b) {
  return std::memcmp(&a, &b, sizeof(Pixel)) == 0;
}

using Depths = ::testing::Types<PF_Pixel8, PF_Pixel16, PF_PixelFloat>;

}  // namespace wispfield::test
