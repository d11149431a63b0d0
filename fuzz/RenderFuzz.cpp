// A whole render through MainEntry, shaped by the fuzzer's bytes: frames from 1 to 64
// pixels a side (one pixel wide and one pixel high among them), every depth, every
// parameter anywhere in its valid range and the popups over their full 32-bit range,
// float pixels holding NaN, infinities, huge and tiny values, a map layer of any size or
// none, any downsampling and pixel aspect ratio. Every render must succeed, give back
// everything it took, write nothing outside the output's pixels and leave its layers as
// they were; the sanitizers catch the rest.
//
// The parameter choices come from the end of the input and the pixels from the front,
// so that small inputs still reach every choice.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "minihost/Host.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"

extern "C" PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[],
                            PF_LayerDef* output, void* extra);

namespace {

using minihost::Depth;
using minihost::World;

constexpr A_long kLargestSide = 64;

// Float channel values that real layers hold only in accidents, and the edges of the
// float range.
const float kSpecialFloats[] = {
    std::numeric_limits<float>::quiet_NaN(),
    -std::numeric_limits<float>::quiet_NaN(),
    std::numeric_limits<float>::infinity(),
    -std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::max(),
    -std::numeric_limits<float>::max(),
    std::numeric_limits<float>::min(),
    std::numeric_limits<float>::denorm_min(),
    1e30f,
    -1e30f,
    65504.0f,
    0.0f,
    -0.0f,
    1.0f,
    0.5f,
    -0.25f,
};

// Channel values from a stream of bytes, repeated when it runs out.
class PixelSource {
 public:
  PixelSource(const std::vector<uint8_t>& bytes, bool special_floats)
      : bytes_(bytes), special_floats_(special_floats) {}

  uint8_t Byte() { return bytes_.empty() ? 0 : bytes_[next_++ % bytes_.size()]; }
  // Within the host's 16-bit range, 0 to 32768.
  A_u_short Channel16() {
    const unsigned v = Byte() | static_cast<unsigned>(Byte()) << 8;
    return static_cast<A_u_short>(v % 32769u);
  }
  float ChannelFloat() {
    if (special_floats_) {
      const uint8_t b = Byte();
      // Half the channels special, half ordinary values around 0..1.
      if (b & 1) return kSpecialFloats[(b >> 1) % std::size(kSpecialFloats)];
      return static_cast<float>(b >> 1) / 100.0f;
    }
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(Byte()) << (8 * i);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  bool special_floats_;
  std::size_t next_ = 0;
};

void Paint(World& world, PixelSource& source) {
  for (A_long y = 0; y < world.height(); ++y) {
    for (A_long x = 0; x < world.width(); ++x) {
      switch (world.depth()) {
        case Depth::k8:
          world.At<PF_Pixel8>(x, y) = {source.Byte(), source.Byte(), source.Byte(), source.Byte()};
          break;
        case Depth::k16:
          world.At<PF_Pixel16>(x, y) = {source.Channel16(), source.Channel16(), source.Channel16(),
                                        source.Channel16()};
          break;
        case Depth::kFloat:
          world.At<PF_PixelFloat>(x, y) = {source.ChannelFloat(), source.ChannelFloat(),
                                           source.ChannelFloat(), source.ChannelFloat()};
          break;
      }
    }
  }
}

std::vector<uint8_t> Bytes(const World& world) {
  std::vector<uint8_t> bytes;
  const std::size_t row = static_cast<std::size_t>(world.width()) * minihost::PixelSize(world.depth());
  for (A_long y = 0; y < world.height(); ++y) bytes.insert(bytes.end(), world.Row(y), world.Row(y) + row);
  return bytes;
}

PF_Fixed FixedIn(FuzzedDataProvider& in, int lowest, int highest) {
  return in.ConsumeIntegralInRange<PF_Fixed>(static_cast<PF_Fixed>(static_cast<uint32_t>(lowest) << 16),
                                             static_cast<PF_Fixed>(static_cast<uint32_t>(highest) << 16));
}

// A side from 1 to 64, one pixel more often than chance would give it.
A_long Side(FuzzedDataProvider& in) {
  return in.ConsumeBool() ? 1 : in.ConsumeIntegralInRange<A_long>(1, kLargestSide);
}

// Mostly one of the popup's choices, otherwise any 32-bit value a host might hand over.
A_long Popup(FuzzedDataProvider& in, A_long choices) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<A_long>(1, choices) : in.ConsumeIntegral<A_long>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wispfield;
  FuzzedDataProvider in(data, size);

  const A_long width = Side(in);
  const A_long height = Side(in);
  const Depth depth = in.PickValueInArray({Depth::k8, Depth::k16, Depth::kFloat});
  const A_long type = Popup(in, 5);
  const A_long property = Popup(in, 8);
  const PF_Fixed amount = FixedIn(in, -500, 500);
  const PF_Fixed angle = in.ConsumeIntegral<PF_Fixed>();  // an angle has no valid range
  const PF_Fixed ridge = FixedIn(in, 0, 100);
  const PF_Fixed softness = FixedIn(in, 0, 500);
  const int map_choice = in.ConsumeIntegralInRange<int>(0, 2);  // none, same size, any size
  const A_long map_width = map_choice == 2 ? Side(in) : width;
  const A_long map_height = map_choice == 2 ? Side(in) : height;
  const PF_RationalScale downsample_x{in.ConsumeIntegralInRange<A_long>(1, 2),
                                      in.ConsumeIntegralInRange<A_u_long>(1, 16)};
  const PF_RationalScale downsample_y{in.ConsumeIntegralInRange<A_long>(1, 2),
                                      in.ConsumeIntegralInRange<A_u_long>(1, 16)};
  const PF_RationalScale aspect{in.ConsumeIntegralInRange<A_long>(1, 100),
                                in.ConsumeIntegralInRange<A_u_long>(1, 100)};
  const bool special_floats = in.ConsumeBool();
  const A_long time = in.ConsumeIntegralInRange<A_long>(0, 1000);
  const std::vector<uint8_t> pixels = in.ConsumeRemainingBytes<uint8_t>();

  PixelSource source(pixels, special_floats);
  World input(width, height, depth);
  Paint(input, source);
  World map(map_choice != 0 ? map_width : 0, map_choice != 0 ? map_height : 0, depth);
  Paint(map, source);
  World output(width, height, depth, minihost::Fill::kGarbage);
  const std::vector<uint8_t> input_before = Bytes(input);
  const std::vector<uint8_t> map_before = Bytes(map);

  minihost::Host host(&MainEntry);
  host.SetThreads(1);
  if (host.ParamsSetup() != PF_Err_NONE) __builtin_trap();
  host.SetInputLayer(&input);
  host.SetPopup(Type, type);
  host.SetPopup(Property, property);
  host.SetFixed(Amount, amount);
  host.SetFixed(AngleOffset, angle);
  host.SetFixed(RidgeSmoothness, ridge);
  host.SetFixed(MapSoftness, softness);
  host.SetLayer(VectorMap, map_choice != 0 ? &map : nullptr);
  host.SetDownsample(downsample_x, downsample_y);
  host.SetPixelAspect(aspect);
  host.SetTime(time, 1, 30);

  const PF_Err err = host.Render(output);

  if (err != PF_Err_NONE) __builtin_trap();
  if (!host.Ledger().Balanced()) __builtin_trap();
  if (!output.PaddingIntact() || !input.PaddingIntact() || !map.PaddingIntact()) __builtin_trap();
  if (Bytes(input) != input_before || Bytes(map) != map_before) __builtin_trap();
  return 0;
}
