// The fast sampler against the rule written out plainly: the four neighbours with their
// weights, each read only when inside and of weight not 0, summed one by one. Random
// worlds (16-bit channels up to 65535; float with NaN, infinities, -0 and subnormals),
// padded rows, worlds one pixel wide or high, and points spread over the interior, the
// edges, whole pixels, whole columns and rows, and well outside. Bit for bit (NaN
// payloads aside).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/Sampling.h"

namespace minihost {
namespace {

// A world of its own with `pad` spare bytes at the end of every row, so that a sampler
// that steps rows by width instead of rowbytes reads the wrong pixels.
template <typename Pixel>
struct PaddedWorld {
  PaddedWorld(A_long width, A_long height, A_long pad) {
    rowbytes = width * static_cast<A_long>(sizeof(Pixel)) + pad;
    bytes.assign(static_cast<std::size_t>(rowbytes) * static_cast<std::size_t>(height) + 16, 0xA5);
    world.width = width;
    world.height = height;
    world.rowbytes = rowbytes;
    world.data = bytes.data();
  }
  Pixel& At(A_long x, A_long y) {
    return *reinterpret_cast<Pixel*>(bytes.data() + static_cast<std::size_t>(y) * rowbytes +
                                     x * sizeof(Pixel));
  }
  A_long rowbytes;
  std::vector<std::uint8_t> bytes;
  PF_EffectWorld world{};
};

template <typename Pixel>
const Pixel* Neighbour(const PF_EffectWorld& w, A_long x, A_long y) {
  if (w.data == nullptr || x < 0 || y < 0 || x >= w.width || y >= w.height) return nullptr;
  return reinterpret_cast<const Pixel*>(static_cast<const std::uint8_t*>(w.data) +
                                        static_cast<std::ptrdiff_t>(y) * w.rowbytes) +
         x;
}

// The rule, plainly.
template <typename Pixel>
Pixel Plain(const PF_EffectWorld& w, PF_Fixed x, PF_Fixed y) {
  const A_long ix = x >> 16, iy = y >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>(x) & 0xFFFFu,
                      fy = static_cast<std::uint32_t>(y) & 0xFFFFu;
  const A_long nx[4] = {ix, ix + 1, ix, ix + 1};
  const A_long ny[4] = {iy, iy, iy + 1, iy + 1};
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
    if (fx == 0 && fy == 0) {
      const Pixel* p = Neighbour<Pixel>(w, ix, iy);
      return p ? *p : Pixel{0, 0, 0, 0};
    }
    const bool has_weight[4] = {true, fx != 0, fy != 0, fx != 0 && fy != 0};
    Pixel q[4] = {};
    for (int i = 0; i < 4; ++i) {
      const Pixel* p = has_weight[i] ? Neighbour<Pixel>(w, nx[i], ny[i]) : nullptr;
      q[i] = p ? *p : Pixel{0, 0, 0, 0};
    }
    const float wx = static_cast<float>(fx) / 65536.0f, wy = static_cast<float>(fy) / 65536.0f;
    const float vx = 1.0f - wx, vy = 1.0f - wy;
    auto mix = [&](float a, float b, float c, float d) {
      return (a * vx + b * wx) * vy + (c * vx + d * wx) * wy;
    };
    return {mix(q[0].alpha, q[1].alpha, q[2].alpha, q[3].alpha), mix(q[0].red, q[1].red, q[2].red, q[3].red),
            mix(q[0].green, q[1].green, q[2].green, q[3].green),
            mix(q[0].blue, q[1].blue, q[2].blue, q[3].blue)};
  } else {
    const std::uint64_t gx = 65536 - fx, gy = 65536 - fy;
    const std::uint64_t weight[4] = {gx * gy, fx * gy, gx * fy, std::uint64_t{fx} * fy};
    std::uint64_t sum[4] = {};
    for (int i = 0; i < 4; ++i) {
      const Pixel* p = weight[i] != 0 ? Neighbour<Pixel>(w, nx[i], ny[i]) : nullptr;
      if (!p) continue;
      sum[0] += weight[i] * p->alpha;
      sum[1] += weight[i] * p->red;
      sum[2] += weight[i] * p->green;
      sum[3] += weight[i] * p->blue;
    }
    using Channel = decltype(Pixel::alpha);
    constexpr std::uint64_t kHalf = std::uint64_t{1} << 31;
    return {static_cast<Channel>((sum[0] + kHalf) >> 32), static_cast<Channel>((sum[1] + kHalf) >> 32),
            static_cast<Channel>((sum[2] + kHalf) >> 32), static_cast<Channel>((sum[3] + kHalf) >> 32)};
  }
}

template <typename Pixel>
Pixel RandomPixel(std::mt19937& rng) {
  if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
    std::uniform_int_distribution<int> c(0, 255);
    return {static_cast<A_u_char>(c(rng)), static_cast<A_u_char>(c(rng)), static_cast<A_u_char>(c(rng)),
            static_cast<A_u_char>(c(rng))};
  } else if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
    // Beyond the host's 32768 too: the sums must stay exact for any 16-bit channel.
    std::uniform_int_distribution<int> c(0, 65535);
    return {static_cast<A_u_short>(c(rng)), static_cast<A_u_short>(c(rng)), static_cast<A_u_short>(c(rng)),
            static_cast<A_u_short>(c(rng))};
  } else {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              1e-42f,
                              3.4e38f};
    std::uniform_int_distribution<int> pick(0, 39);
    std::uniform_real_distribution<float> v(-2.0f, 2.0f);
    auto c = [&] {
      const int k = pick(rng);
      return k < 6 ? specials[k] : v(rng);
    };
    return {c(), c(), c(), c()};
  }
}

// Points of every kind: mostly near the world, often on whole pixels or whole columns
// and rows, and at the two edges exactly.
PF_Fixed RandomCoordinate(std::mt19937& rng, A_long size) {
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<A_long> cell(-2, size + 1);
  std::uniform_int_distribution<A_long> fraction(0, 0xFFFF);
  const A_long whole = cell(rng) * 65536;
  switch (kind(rng)) {
    case 0:
      return whole;  // a whole pixel column or row
    case 1:
      return (size - 1) * 65536 + (fraction(rng) & 1);  // the last column, or just past it
    case 2:
      return -(fraction(rng) & 3);  // 0 or just before it
    default:
      return whole + fraction(rng);
  }
}

// Bit for bit, except that any NaN matches any NaN: when two NaNs meet in one addition,
// which one's payload comes out depends on the order the compiler puts the operands in,
// and the language leaves that order open.
template <typename Pixel>
bool Same(const Pixel& a, const Pixel& b) {
  if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
    const float fa[4] = {a.alpha, a.red, a.green, a.blue}, fb[4] = {b.alpha, b.red, b.green, b.blue};
    for (int i = 0; i < 4; ++i) {
      if (std::isnan(fa[i]) && std::isnan(fb[i])) continue;
      if (std::memcmp(&fa[i], &fb[i], sizeof(float)) != 0) return false;
    }
    return true;
  } else {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
}

std::string Show(PF_Fixed x, PF_Fixed y) {
  std::ostringstream s;
  s << "at (" << x / 65536.0 << ", " << y / 65536.0 << ") = (" << x << ", " << y << ")";
  return s.str();
}

// The host function of `path` at the pixel's depth, on `world`: the counting build and
// the one that keeps no count, which must give the same bits.
template <typename Pixel>
void SampleBy(SamplerPath path, const PF_EffectWorld& world, PF_Fixed x, PF_Fixed y, Pixel* out) {
  PF_SampPB block{};
  block.src = const_cast<PF_EffectWorld*>(&world);
  Pixel got[2];
  for (const bool counted : {true, false}) {
    const SamplerFunctions functions = SamplerFunctionsFor(path, counted);
    Pixel* into = &got[counted ? 0 : 1];
    PF_Err err;
    if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
      err = functions.sample8(nullptr, x, y, &block, into);
    } else if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
      err = functions.sample16(nullptr, x, y, &block, into);
    } else {
      err = functions.sample_float(nullptr, x, y, &block, into);
    }
    ASSERT_EQ(err, PF_Err_NONE);
  }
  ASSERT_EQ(std::memcmp(&got[0], &got[1], sizeof(Pixel)), 0) << "the uncounted build differs";
  *out = got[0];
}

// Every build of the sampler this processor runs; a build it cannot run is left out,
// and said so once.
std::vector<SamplerPath> RunnablePaths() {
  std::vector<SamplerPath> paths{SamplerPath::kPortable};
  if (SamplerPathAvailable(SamplerPath::kAvx2)) {
    paths.push_back(SamplerPath::kAvx2);
  } else {
    static bool said = false;
    if (!said) std::printf("note: this processor has no AVX2; its build of the sampler is not checked\n");
    said = true;
  }
  return paths;
}

const char* Name(SamplerPath path) { return path == SamplerPath::kAvx2 ? "AVX2" : "portable"; }

template <typename Pixel>
class SamplingAgreement : public ::testing::Test {};
using Depths = ::testing::Types<PF_Pixel8, PF_Pixel16, PF_PixelFloat>;
TYPED_TEST_SUITE(SamplingAgreement, Depths);

TYPED_TEST(SamplingAgreement, FastSamplerGivesThePlainRulesBits) {
  using Pixel = TypeParam;
  struct Shape {
    A_long width, height, pad;
  };
  const Shape shapes[] = {{37, 23, 0}, {37, 23, 12}, {1, 9, 4}, {9, 1, 0}, {1, 1, 8}, {2, 2, 0}};
  std::mt19937 rng(20240611);
  for (const Shape& shape : shapes) {
    PaddedWorld<Pixel> world(shape.width, shape.height, shape.pad);
    for (A_long y = 0; y < shape.height; ++y)
      for (A_long x = 0; x < shape.width; ++x) world.At(x, y) = RandomPixel<Pixel>(rng);
    int differences = 0;
    for (int i = 0; i < 20000 && differences < 5; ++i) {
      const PF_Fixed x = RandomCoordinate(rng, shape.width);
      const PF_Fixed y = RandomCoordinate(rng, shape.height);
      const Pixel expected = Plain<Pixel>(world.world, x, y);
      Pixel got;
      std::memset(&got, 0x5A, sizeof got);
      SampleBilinear(world.world, x, y, &got);
      if (!Same(expected, got)) {
        ++differences;
        ADD_FAILURE() << shape.width << " x " << shape.height << " (pad " << shape.pad << ") " << Show(x, y);
      }
      for (SamplerPath path : RunnablePaths()) {
        std::memset(&got, 0x5A, sizeof got);
        SampleBy(path, world.world, x, y, &got);
        if (!Same(expected, got)) {
          ++differences;
          ADD_FAILURE() << Name(path) << ": " << shape.width << " x " << shape.height << " (pad " << shape.pad
                        << ") " << Show(x, y);
        }
      }
    }
  }
}

// The integer depths at the bounds of their arithmetic: every combination of extreme and
// middle channel values at the four neighbours, against fractions at 0, 1, around one
// half and just below one, where a weight or its complement reaches the end of its range.
TYPED_TEST(SamplingAgreement, ExtremeChannelsAndFractionsGiveThePlainRulesBits) {
  using Pixel = TypeParam;
  if constexpr (!std::is_same_v<Pixel, PF_PixelFloat>) {
    using Channel = decltype(Pixel::alpha);
    std::vector<Channel> values;
    if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
      values = {0, 1, 127, 128, 254, 255};
    } else {
      values = {0, 1, 32767, 32768, 32769, 65535};
    }
    const A_long fractions[] = {0, 1, 2, 255, 256, 32767, 32768, 32769, 65534, 65535};
    const std::size_t n = values.size();
    PaddedWorld<Pixel> world(2, 2, 4);
    const std::vector<SamplerPath> paths = RunnablePaths();
    int differences = 0;
    // Combination k puts values k, k / n, k / n^2, k / n^3 (each mod n) at the four
    // neighbours of one channel; the other channels take the same combination turned.
    for (std::size_t k = 0; k < n * n * n * n && differences < 5; ++k) {
      const std::size_t digit[4] = {k % n, k / n % n, k / (n * n) % n, k / (n * n * n) % n};
      const A_long at[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
      for (int corner = 0; corner < 4; ++corner) {
        Pixel& p = world.At(at[corner][0], at[corner][1]);
        p.alpha = values[digit[corner]];
        p.red = values[digit[(corner + 1) % 4]];
        p.green = values[digit[(corner + 2) % 4]];
        p.blue = values[digit[(corner + 3) % 4]];
      }
      for (A_long fx : fractions) {
        for (A_long fy : fractions) {
          const Pixel expected = Plain<Pixel>(world.world, fx, fy);
          Pixel got;
          std::memset(&got, 0x5A, sizeof got);
          SampleBilinear(world.world, fx, fy, &got);
          if (!Same(expected, got) && ++differences <= 5)
            ADD_FAILURE() << "combination " << k << " " << Show(fx, fy);
          for (SamplerPath path : paths) {
            std::memset(&got, 0x5A, sizeof got);
            SampleBy(path, world.world, fx, fy, &got);
            if (!Same(expected, got) && ++differences <= 5)
              ADD_FAILURE() << Name(path) << ": combination " << k << " " << Show(fx, fy);
          }
        }
      }
    }
  }
}

// Every build against the rule on a grid of coordinates at the places where the paths
// part: before the world, at its first and last pixel and just past them, whole pixels,
// fractions 1 and 65535, on channels of the depth's whole range.
TYPED_TEST(SamplingAgreement, EveryBuildGivesThePlainRulesBitsAtTheEdges) {
  using Pixel = TypeParam;
  constexpr A_long kWidth = 5, kHeight = 4;
  PaddedWorld<Pixel> world(kWidth, kHeight, 8);
  std::mt19937 rng(99);
  for (A_long y = 0; y < kHeight; ++y)
    for (A_long x = 0; x < kWidth; ++x) world.At(x, y) = RandomPixel<Pixel>(rng);
  if constexpr (!std::is_same_v<Pixel, PF_PixelFloat>) {
    using Channel = decltype(Pixel::alpha);
    const Channel top = std::numeric_limits<Channel>::max();
    world.At(0, 0) = {top, top, top, top};
    world.At(kWidth - 1, kHeight - 1) = {top, 0, top, 0};
  }
  auto coordinates = [](A_long size) {
    const A_long last = (size - 1) * 65536;
    return std::vector<PF_Fixed>{
        -2 * 65536 + 7, -65536,         -65535,       -1,       0,    1,        32768,        65535,
        65536,          65537,          last - 65536, last - 1, last, last + 1, last + 65535, last + 65536,
        0x7FFFFFFF,     -0x7FFFFFFF - 1};
  };
  int differences = 0;
  for (SamplerPath path : RunnablePaths())
    for (PF_Fixed x : coordinates(kWidth))
      for (PF_Fixed y : coordinates(kHeight)) {
        const Pixel expected = Plain<Pixel>(world.world, x, y);
        Pixel got;
        std::memset(&got, 0x5A, sizeof got);
        SampleBy(path, world.world, x, y, &got);
        if (!Same(expected, got) && ++differences <= 5) ADD_FAILURE() << Name(path) << ": " << Show(x, y);
      }
  EXPECT_EQ(differences, 0);
}

// The host's functions take the same path as SampleBilinear, through the block's source.
TYPED_TEST(SamplingAgreement, HostFunctionAgreesWithTheRule) {
  using Pixel = TypeParam;
  PaddedWorld<Pixel> world(19, 11, 8);
  std::mt19937 rng(7);
  for (A_long y = 0; y < 11; ++y)
    for (A_long x = 0; x < 19; ++x) world.At(x, y) = RandomPixel<Pixel>(rng);
  PF_SampPB block{};
  block.src = &world.world;
  for (int i = 0; i < 2000; ++i) {
    const PF_Fixed x = RandomCoordinate(rng, 19), y = RandomCoordinate(rng, 11);
    Pixel got{};
    PF_Err err;
    if constexpr (std::is_same_v<Pixel, PF_Pixel8>) {
      err = SubpixelSample8(nullptr, x, y, &block, &got);
    } else if constexpr (std::is_same_v<Pixel, PF_Pixel16>) {
      err = SubpixelSample16(nullptr, x, y, &block, &got);
    } else {
      err = SubpixelSampleFloat(nullptr, x, y, &block, &got);
    }
    ASSERT_EQ(err, PF_Err_NONE);
    const Pixel expected = Plain<Pixel>(world.world, x, y);
    ASSERT_TRUE(Same(expected, got)) << Show(x, y);
  }
}

}  // namespace
}  // namespace minihost
