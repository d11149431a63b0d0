// The render drivers end to end: through the module's MainEntry, driven by our host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/KernelParams.h"
#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "protocol/WispfieldParams.h"
#include "render/MapSoftener.h"
#include "render/PropertyMap.h"

namespace wispfield {
namespace {

using minihost::CallKind;
using minihost::Depth;
using minihost::Fill;
using minihost::World;

// Width and height differ, so a driver that swapped the two axes would fail the size and progress
// checks below.
constexpr A_long kWidth = 24;
constexpr A_long kHeight = 16;

// ---------------------------------------------------------------- pixels of any depth

// Channels given on the 8-bit scale, stored at the depth's own scale.
template <typename Pixel>
Pixel MakePixel(int a, int r, int g, int b);
template <>
PF_Pixel8 MakePixel<PF_Pixel8>(int a, int r, int g, int b) {
  return {static_cast<A_u_char>(a), static_cast<A_u_char>(r), static_cast<A_u_char>(g),
          static_cast<A_u_char>(b)};
}
template <>
PF_Pixel16 MakePixel<PF_Pixel16>(int a, int r, int g, int b) {
  // A 16-bit channel runs from 0 to 32768. Plain scaling by 128 turns 128 into 16384, but would
  // turn 255 into 32640, just short of full scale, so 255 is mapped to 32768 by hand. Opaque alpha
  // therefore reads as exactly 1.
  auto c = [](int v) { return static_cast<A_u_short>(v == 255 ? 32768 : v * 128); };
  return {c(a), c(r), c(g), c(b)};
}
template <>
PF_PixelFloat MakePixel<PF_PixelFloat>(int a, int r, int g, int b) {
  return {a / 255.0f, r / 255.0f, g / 255.0f, b / 255.0f};
}

// These overloads pick the reader by pixel type, so ExpectedMap is written once for the three
// depths. They call the renderer's own readers: a map comparison checks which pixel and which
// property was read, not the formula behind the property.
float ReadProperty(const PF_Pixel8& p, A_long property) { return ReadProperty8(&p, property); }
float ReadProperty(const PF_Pixel16& p, A_long property) { return ReadProperty16(&p, property); }
float ReadProperty(const PF_PixelFloat& p, A_long property) { return ReadPropertyFloat(&p, property); }

// Compares the visible bytes of each row and leaves out row padding, which may differ between two
// worlds of the same size. The comparison is bitwise, so at float depth even a last-bit
// difference, or 0 against -0, counts as a change.
bool SamePixels(const World& a, const World& b) {
  if (a.width() != b.width() || a.height() != b.height() || a.depth() != b.depth()) return false;
  const size_t bytes = static_cast<size_t>(a.width()) * minihost::PixelSize(a.depth());
  for (A_long y = 0; y < a.height(); ++y)
    if (std::memcmp(a.Row(y), b.Row(y), bytes) != 0) return false;
  return true;
}

// Takes a snapshot with its own pixels, so the original can be refilled or rendered into again and
// still be compared with what it held. Rows are copied one at a time because the two worlds need
// not share a row pitch.
World CopyOf(const World& w) {
  World copy(w.width(), w.height(), w.depth());
  const size_t bytes = static_cast<size_t>(w.width()) * minihost::PixelSize(w.depth());
  for (A_long y = 0; y < w.height(); ++y) std::memcpy(copy.Row(y), w.Row(y), bytes);
  return copy;
}

// ---------------------------------------------------------------- a recording iterator

// What the iterator was handed, with the map copied out before the driver disposes it.
struct SeenIteration {
  int calls = 0;
  // The expected progress base is 0, so a start value of -1 keeps an iteration that never ran from
  // looking like a correct one.
  A_long progress_base = -1, progress_final = -1;
  PF_EffectWorld* source = nullptr;
  const PF_Rect* area = nullptr;
  PF_EffectWorld* destination = nullptr;
  KernelParams params{};
  std::vector<float> map;  // width x height, row by row
};
// The iterator is a plain function pointer and its refcon already carries the driver's
// KernelParams, which leaves a global as the way to hand the recording back to the test. SetUp
// resets it before each test.
SeenIteration g_seen;

// Stands in for the host's iterator and returns success without calling the pixel function, so the
// output keeps what it held when the driver reached the iteration. The pixel function's type is a
// template parameter, which lets one body match the signature of each depth's iterator.
template <typename PixelFn>
PF_Err RecordingIterate(PF_InData*, A_long progress_base, A_long progress_final, PF_EffectWorld* src,
                        const PF_Rect* area, void* refcon, PixelFn, PF_EffectWorld* dst) {
  // The count adds up over the renders of one test, while the fields below keep just the latest
  // iteration.
  ++g_seen.calls;
  g_seen.progress_base = progress_base;
  g_seen.progress_final = progress_final;
  g_seen.source = src;
  g_seen.area = area;
  g_seen.destination = dst;
  // The record is copied by value, but the pointers in it are not followed. After the render
  // params.map points to a world the driver has disposed, so tests may compare such pointers or
  // use g_seen.map, but must not read through params.map.
  g_seen.params = *static_cast<const KernelParams*>(refcon);
  const PF_EffectWorld& map = *g_seen.params.map;
  g_seen.map.clear();
  // map_pitch counts floats, not bytes, and may exceed the width. Stepping by the pitch while
  // taking just width values drops the row padding and leaves a tight array that can be compared
  // directly with ExpectedMap.
  for (A_long y = 0; y < map.height; ++y)
    for (A_long x = 0; x < map.width; ++x)
      g_seen.map.push_back(static_cast<const float*>(map.data)[y * g_seen.params.map_pitch + x]);
  return PF_Err_NONE;
}

// ---------------------------------------------------------------- the fixture

template <typename Pixel>
class DriverTest : public ::testing::Test {
 protected:
  static constexpr Depth kDepth = minihost::PixelDepth<Pixel>::value;

  DriverTest()
      : module_(WISPFIELD_MODULE_PATH),
        host_(module_.entry()),
        input_(kWidth, kHeight, kDepth),
        output_(kWidth, kHeight, kDepth, Fill::kGarbage) {}

  // Sets the baseline the tests vary: type 1, amount 20, the red channel as property, no map layer
  // and no softening. A test that leaves a parameter alone relies on these values. The two setup
  // calls come before any parameter is given a value.
  void SetUp() override {
    ASSERT_EQ(host_.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);
    host_.SetInputLayer(&input_);
    host_.SetPopup(Type, 1);
    host_.SetValue(Amount, 20.0);
    host_.SetValue(AngleOffset, 0.0);
    host_.SetValue(RidgeSmoothness, 0.0);
    host_.SetLayer(VectorMap, nullptr);
    host_.SetPopup(Property, static_cast<A_long>(MapProperty::Red));
    host_.SetValue(MapSoftness, 0.0);
    // Time, step and scale are three different numbers, so a checkout that mixed them up would be
    // noticed.
    host_.SetTime(15, 1, 30);
    FillNoise(input_, 1);
    g_seen = SeenIteration{};
  }

  // Opaque pixels with colours that vary from pixel to pixel.
  static void FillNoise(World& world, uint32_t seed) {
    for (A_long y = 0; y < world.height(); ++y)
      for (A_long x = 0; x < world.width(); ++x) {
        // A linear congruential generator that wraps modulo 2^32, so a given seed produces the
        // same picture on every run. The low bits of such a generator repeat after short periods,
        // so the channels are taken from bits 8 and up.
        seed = seed * 1664525u + 1013904223u;
        world.At<Pixel>(x, y) =
            MakePixel<Pixel>(255, (seed >> 8) & 255, (seed >> 16) & 255, (seed >> 24) & 255);
      }
  }

  // Clears the log first, so that Trace and CallsOf describe this render alone. A test that calls
  // host_.Render directly has to clear the log itself before it looks at the calls.
  PF_Err Render() {
    host_.ClearLog();
    return host_.Render(output_);
  }

  // The calls whose order the pipeline fixes, one word each.
  std::vector<std::string> Trace() const {
    // Calls of other kinds are dropped, so additional host calls do not disturb the expected
    // sequences. The three iterate kinds share one word, which lets a single expected list serve
    // every depth.
    std::vector<std::string> trace;
    for (const minihost::Call& call : host_.Log()) {
      switch (call.kind) {
        case CallKind::kCheckoutParam:
          trace.push_back("checkout " + std::to_string(call.index));
          break;
        case CallKind::kCheckinParam:
          trace.push_back("checkin " + std::to_string(call.index));
          break;
        case CallKind::kCopy:
          trace.push_back("copy");
          break;
        case CallKind::kNewWorld:
          trace.push_back("new_world");
          break;
        case CallKind::kDisposeWorld:
          trace.push_back("dispose_world");
          break;
        case CallKind::kProgress:
          trace.push_back("progress " + std::to_string(call.count) + "/" + std::to_string(call.total));
          break;
        case CallKind::kIterate8:
        case CallKind::kIterate16:
        case CallKind::kIterateFloat:
          trace.push_back("iterate");
          break;
        default:
          break;
      }
    }
    return trace;
  }

  // Returns copies of the log entries, so the result stays valid after the log is cleared for the
  // next render.
  std::vector<minihost::Call> CallsOf(CallKind kind) const {
    std::vector<minihost::Call> calls;
    for (const minihost::Call& call : host_.Log())
      if (call.kind == kind) calls.push_back(call);
    return calls;
  }

  CallKind IterateKind() const {
    return kDepth == Depth::k8    ? CallKind::kIterate8
           : kDepth == Depth::k16 ? CallKind::kIterate16
                                  : CallKind::kIterateFloat;
  }

  void ExpectEverythingGivenBack() const {
    const minihost::LedgerState ledger = host_.Ledger();
    EXPECT_TRUE(ledger.Balanced()) << ledger.Report();
  }

  // Replaces the depth's iterator with the recorder.
  void RecordIteration() {
    // The depth is known at compile time, so the recorder is instantiated just for the matching
    // pixel function type. The 8-bit and 16-bit iterators sit in the utility callbacks, the float
    // one in a suite of its own. The replacement stays in place for the following renders of the
    // test, so call this before the first one.
    if constexpr (kDepth == Depth::k8) {
      host_.Utils().iterate = &RecordingIterate<PF_IteratePixel8Func>;
    } else if constexpr (kDepth == Depth::k16) {
      host_.Utils().iterate16 = &RecordingIterate<PF_IteratePixel16Func>;
    } else {
      host_.IterateFloatSuite().iterate = &RecordingIterate<PF_IteratePixelFloatFunc>;
    }
  }

  // The map the driver should build from the input, before softening.
  std::vector<float> ExpectedMap(const World& source, A_long property) const {
    // Values are appended row by row, the same order the recorder uses, so the two vectors can be
    // compared as they are.
    std::vector<float> map;
    for (A_long y = 0; y < source.height(); ++y)
      for (A_long x = 0; x < source.width(); ++x)
        map.push_back(ReadProperty(source.At<Pixel>(x, y), property));
    return map;
  }

  // The order of these members matters: host_ is built from module_.entry(), and members are
  // constructed in declaration order and destroyed in reverse. Keeping module_ first means the
  // entry point is there for the host's whole life.
  minihost::Module module_;
  minihost::Host host_;
  World input_;
  World output_;
};

using Depths = ::testing::Types<PF_Pixel8, PF_Pixel16, PF_PixelFloat>;
// Googletest calls GetName for each type in the list, so results are reported under the depth's
// name instead of a bare index.
class DepthNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return minihost::DepthName(minihost::PixelDepth<T>::value);
  }
};
TYPED_TEST_SUITE(DriverTest, Depths, DepthNames);

// The start shared by the expected traces: six parameters, each checked in again before the next
// is checked out. The vector map, index 5, is missing because its checkin depends on whether a
// layer is chosen. Its checkout is therefore the seventh of a render, a position
// HostErrorsAreReturnedWithEverythingGivenBack relies on.
const std::vector<std::string> kParameterReads = {"checkout 7", "checkin 7", "checkout 4", "checkin 4",
                                                  "checkout 3", "checkin 3", "checkout 2", "checkin 2",
                                                  "checkout 1", "checkin 1", "checkout 6", "checkin 6"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------- the main paths

TYPED_TEST(DriverTest, FlatMapPassesTheInputThroughExactly) {
  // Opaque noise read by its alpha is flat; so is any property the popup does not offer,
  // which reads 0 and stays exactly 0 through the softening. (Softening a map of ones
  // would leave last-bit ripples, which a Ridge Smoothness of 0 turns into streaks.)
  const A_long alpha = static_cast<A_long>(MapProperty::Alpha);
  for (A_long type : {1, 2, 3}) {
    for (A_long property : {alpha, A_long{0}, A_long{9}}) {
      SCOPED_TRACE(testing::Message() << "type " << type << ", property " << property);
      this->host_.SetPopup(Type, type);
      this->host_.SetPopup(Property, property);
      this->host_.SetValue(MapSoftness, property == alpha ? 0.0 : 12.0);
      // Without the refill, a render that wrote nothing would pass on the correct picture left by
      // the previous round.
      this->output_.Refill(Fill::kGarbage);
      ASSERT_EQ(this->Render(), PF_Err_NONE);
      EXPECT_TRUE(SamePixels(this->output_, this->input_));
      EXPECT_TRUE(this->output_.PaddingIntact());
      this->ExpectEverythingGivenBack();
    }
  }
}

// With no layer chosen, parameter 5 stays checked out until the map has been disposed, so "checkin
// 5" closes the trace. The two progress reports stand at one eighth and one half of 65536, and
// both come before the iteration.
TYPED_TEST(DriverTest, WithoutMapLayerTheInputIsTheMapAndTheLayerIsHeldToTheEnd) {
  ASSERT_EQ(this->Render(), PF_Err_NONE);
  EXPECT_EQ(this->Trace(),
            Join(kParameterReads, {"checkout 5", "new_world", "progress 8192/65536", "progress 32768/65536",
                                   "iterate", "dispose_world", "checkin 5"}));
  // Noise read by its red channel is far from flat: the streaks change the picture.
  EXPECT_FALSE(SamePixels(this->output_, this->input_));
  this->ExpectEverythingGivenBack();

  // Covers the seven checkouts of the render, the vector map included: each must ask for the
  // parameter at the host's current time, not at time 0.
  for (const minihost::Call& call : this->CallsOf(CallKind::kCheckoutParam)) {
    EXPECT_EQ(call.time, 15);
    EXPECT_EQ(call.time_step, 1);
    EXPECT_EQ(call.time_scale, 30u);
  }
  const std::vector<minihost::Call> worlds = this->CallsOf(CallKind::kNewWorld);
  ASSERT_EQ(worlds.size(), 1u);
  EXPECT_EQ(worlds[0].width, kWidth);
  EXPECT_EQ(worlds[0].height, kHeight);
  EXPECT_EQ(worlds[0].format, PF_PixelFormat_ARGB32);  // one float per pixel at every depth
  // The map world is requested uncleared, so the driver cannot count on zeros in it and has to
  // write each value itself.
  EXPECT_FALSE(worlds[0].clear);
}

TYPED_TEST(DriverTest, ChosenMapLayerIsCopiedIntoTheOutputAndGivenBackFirst) {
  // A flat map layer over a noisy input: if the map were read from the input, the
  // streaks would change the picture.
  World layer(kWidth, kHeight, TestFixture::kDepth);
  layer.FillWith(MakePixel<TypeParam>(255, 90, 40, 200));
  this->host_.SetLayer(VectorMap, &layer);

  ASSERT_EQ(this->Render(), PF_Err_NONE);
  EXPECT_EQ(this->Trace(),
            Join(kParameterReads, {"checkout 5", "copy", "checkin 5", "new_world", "progress 8192/65536",
                                   "progress 32768/65536", "iterate", "dispose_world"}));
  // The flat layer was first copied into this same output. Finding the input there now shows both
  // that the iteration replaced the copy and that the map came from the layer.
  EXPECT_TRUE(SamePixels(this->output_, this->input_));
  this->ExpectEverythingGivenBack();

  // One copy at full width and without an area: the whole layer goes into the output, not a
  // rectangle of it.
  const std::vector<minihost::Call> copies = this->CallsOf(CallKind::kCopy);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].src_width, kWidth);
  EXPECT_EQ(copies[0].width, kWidth);
  EXPECT_FALSE(copies[0].has_area);
}

TYPED_TEST(DriverTest, IteratorGetsTheInputForSlopeTypesAndNoSourceForDirectionTypes) {
  // The values below 1 are not valid popup entries. They are expected to behave like the slope
  // types and get a source; 4 and 5 run without one.
  for (A_long type : {-3, 0, 1, 2, 3, 4, 5}) {
    SCOPED_TRACE(type);
    this->host_.SetPopup(Type, type);
    ASSERT_EQ(this->Render(), PF_Err_NONE);
    const std::vector<minihost::Call> iterations = this->CallsOf(this->IterateKind());
    ASSERT_EQ(iterations.size(), 1u);
    EXPECT_EQ(iterations[0].has_src, type <= 3);
    EXPECT_FALSE(iterations[0].has_area);
    EXPECT_EQ(iterations[0].count, 0);  // progress base
    EXPECT_EQ(iterations[0].total, kHeight);
    this->ExpectEverythingGivenBack();
  }
}

TYPED_TEST(DriverTest, TypeAboveFiveRendersNothing) {
  World layer(kWidth, kHeight, TestFixture::kDepth);
  layer.FillWith(MakePixel<TypeParam>(255, 1, 2, 3));
  for (bool with_layer : {false, true}) {
    SCOPED_TRACE(with_layer ? "map layer" : "no map layer");
    this->host_.SetPopup(Type, 6);
    this->host_.SetLayer(VectorMap, with_layer ? &layer : nullptr);
    this->output_.Refill(Fill::kGarbage);
    // The snapshot is taken after the refill and before the render. Without a layer the output
    // must still equal it byte for byte, which proves that nothing was drawn.
    const World before = CopyOf(this->output_);
    ASSERT_EQ(this->Render(), PF_Err_NONE);
    EXPECT_TRUE(this->CallsOf(this->IterateKind()).empty());
    // The output keeps what it held: the host's pixels, or the copy of the map layer.
    EXPECT_TRUE(SamePixels(this->output_, with_layer ? layer : before));
    this->ExpectEverythingGivenBack();
  }
}

TYPED_TEST(DriverTest, SameResultOnOneThreadAndOnAll) {
  for (A_long type : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(type);
    this->host_.SetPopup(Type, type);
    this->host_.SetValue(MapSoftness, 3.0);
    this->host_.SetValue(RidgeSmoothness, 10.0);
    this->host_.SetThreads(1);
    this->output_.Refill(Fill::kGarbage);  // empty streaks leave the colour channels as they were
    ASSERT_EQ(this->Render(), PF_Err_NONE);
    const World single = CopyOf(this->output_);
    // A thread count of 0 stands for all threads, where 1 above forces a single one. The
    // comparison also needs both refills to write the same garbage, since pixels with an empty
    // streak keep part of it.
    this->host_.SetThreads(0);
    this->output_.Refill(Fill::kGarbage);
    ASSERT_EQ(this->Render(), PF_Err_NONE);
    EXPECT_TRUE(SamePixels(this->output_, single));
  }
}

// ---------------------------------------------------------------- what the kernels read

TYPED_TEST(DriverTest, KernelsReadTheMapOfTheInputAndTheRecord) {
  // Property, amount and ridge differ from the SetUp values here, so a record filled from defaults
  // would not match. Softness stays 0, which lets the recorded map be compared with the plain
  // property values.
  this->RecordIteration();
  this->host_.SetPopup(Type, 2);
  this->host_.SetPopup(Property, static_cast<A_long>(MapProperty::Hue));
  this->host_.SetValue(Amount, -30.0);
  this->host_.SetValue(RidgeSmoothness, 25.0);
  ASSERT_EQ(this->Render(), PF_Err_NONE);

  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.progress_base, 0);
  EXPECT_EQ(g_seen.progress_final, kHeight);
  EXPECT_EQ(g_seen.area, nullptr);
  // The host hands the layer over in its own parameter record.
  PF_EffectWorld* input_world = &this->host_.Params()[0]->u.ld;
  // Confirms that record 0 refers to the fixture's own input pixels before its address is used as
  // the expected source. The checks that follow compare addresses, so a driver that passed a copy
  // of the world would fail them.
  ASSERT_EQ(input_world->data, this->input_.get()->data);
  EXPECT_EQ(g_seen.source, input_world);
  EXPECT_EQ(g_seen.destination, this->output_.get());
  const KernelParams& p = g_seen.params;
  EXPECT_EQ(p.source_width, kWidth);
  EXPECT_EQ(p.source_height, kHeight);
  EXPECT_EQ(p.type, 2);
  // For the slope types the slider is scaled by 0.002, so 25 gives 0.05. The direction types turn
  // the same slider into radians instead, as the next test shows.
  EXPECT_EQ(p.ridge, 25.0 * 0.002);
  EXPECT_EQ(p.amount_x, -30.0);
  EXPECT_EQ(p.amount_y, -30.0);
  EXPECT_EQ(p.cos_angle, 1.0);
  EXPECT_EQ(p.sin_angle, 0.0);
  EXPECT_EQ(p.sampling.src, input_world);
  EXPECT_EQ(p.in_data, this->host_.InData());
  EXPECT_EQ(p.sampling_float != nullptr, TestFixture::kDepth == Depth::kFloat);
  EXPECT_EQ(g_seen.map, this->ExpectedMap(this->input_, static_cast<A_long>(MapProperty::Hue)));
}

TYPED_TEST(DriverTest, DirectionTypesGetTheirPointCount) {
  this->RecordIteration();
  this->host_.SetPopup(Type, 4);
  this->host_.SetValue(Amount, -50.0);
  this->host_.SetValue(RidgeSmoothness, 1.0);  // one revolution
  ASSERT_EQ(this->Render(), PF_Err_NONE);
  ASSERT_EQ(g_seen.calls, 1);
  EXPECT_EQ(g_seen.source, nullptr);
  // The count is the magnitude of the amount times the point factor, truncated, plus 2: 50 / 1.414
  // = 35.36, and 35 + 2 = 37. The sign of the amount plays no part in it.
  EXPECT_EQ(g_seen.params.step_count, 37);
  EXPECT_EQ(g_seen.params.step_scale, 65536.0 / 37);
  EXPECT_EQ(g_seen.params.ridge, 6.283185307179586);
  // One revolution is centred on the base direction, so the start angle moves back by half of it:
  // pi/2 - pi = -pi/2.
  EXPECT_EQ(g_seen.params.base_angle, 1.5707963267948966 - 6.283185307179586 * 0.5);

  // At half resolution the point factor is halved, so an amount of 100 gives 100 / 2.828 = 35.36
  // and again 37 points, while amount_x itself is scaled down to 50.
  this->host_.SetDownsample({1, 2}, {1, 2});
  this->host_.SetValue(Amount, 100.0);
  ASSERT_EQ(this->Render(), PF_Err_NONE);
  EXPECT_EQ(g_seen.params.step_count, 37);
  EXPECT_EQ(g_seen.params.amount_x, 50.0);
}

TYPED_TEST(DriverTest, MapIsSoftenedByTheScaledLimitedSoftness) {
  struct Case {
    const char* name;
    double softness;
    PF_RationalScale downsample, aspect;
    double horizontal, vertical;  // the radii the map should be softened by
  };
  // The horizontal radius follows downsampling and the inverse pixel aspect, the vertical one
  // downsampling alone: softness 10 at aspect 2 gives 5 across and 10 down. Softness 640 shows the
  // limit of 500.
  const Case cases[] = {
      {"15 at full resolution", 15.0, {1, 1}, {1, 1}, 15.0, 15.0},
      {"15 at half resolution", 15.0, {1, 2}, {1, 1}, 7.5, 7.5},
      {"pixel aspect 2", 10.0, {1, 1}, {2, 1}, 5.0, 10.0},
      {"above 500", 640.0, {1, 1}, {1, 1}, 500.0, 500.0},
  };
  this->RecordIteration();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->host_.SetValue(MapSoftness, c.softness);
    this->host_.SetDownsample(c.downsample, c.downsample);
    this->host_.SetPixelAspect(c.aspect);
    ASSERT_EQ(this->Render(), PF_Err_NONE);

    // The expected map is built from the same input and softened by the same SoftenMap, in a
    // buffer without row padding. Exact equality then means that the driver passed exactly these
    // radii, and that the row pitch has no influence on the values.
    std::vector<float> expected = this->ExpectedMap(this->input_, static_cast<A_long>(MapProperty::Red));
    PF_EffectWorld map{};
    map.width = kWidth;
    map.height = kHeight;
    map.rowbytes = kWidth * 4;
    map.data = expected.data();
    SoftenMap(c.horizontal, c.vertical, map);
    EXPECT_EQ(g_seen.map, expected);
  }
}

TYPED_TEST(DriverTest, OutputOfAnotherSizeStaysInsideTheMap) {
  // A host that hands over an output of a size other than the layer's: the map covers
  // both, every value of it is written, and what no source pixel reaches reads 0.
  this->RecordIteration();
  World layer(kWidth, kHeight, TestFixture::kDepth);
  layer.FillWith(MakePixel<TypeParam>(255, 255, 0, 0));
  struct Case {
    const char* name;
    A_long width, height;
    bool with_layer;
  };
  // The input is 24 by 16, so these outputs are 30 by 20 and 19 by 13. The map must take the
  // larger size on each axis: 30 by 20 for the first two, 24 by 16 for the last.
  const Case cases[] = {{"larger output, no map layer", kWidth + 6, kHeight + 4, false},
                        {"larger output, map layer", kWidth + 6, kHeight + 4, true},
                        {"smaller output, map layer", kWidth - 5, kHeight - 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World output(c.width, c.height, TestFixture::kDepth, Fill::kGarbage);
    this->host_.SetLayer(VectorMap, c.with_layer ? &layer : nullptr);
    this->host_.ClearLog();
    ASSERT_EQ(this->host_.Render(output), PF_Err_NONE);
    const A_long map_width = std::max(kWidth, c.width), map_height = std::max(kHeight, c.height);
    const std::vector<minihost::Call> worlds = this->CallsOf(CallKind::kNewWorld);
    ASSERT_EQ(worlds.size(), 1u);
    EXPECT_EQ(worlds[0].width, map_width);
    EXPECT_EQ(worlds[0].height, map_height);
    ASSERT_EQ(g_seen.map.size(), static_cast<size_t>(map_width) * map_height);
    // The map source is the output when a layer was copied into it, else the input.
    const World& source = c.with_layer ? output : this->input_;
    for (A_long y = 0; y < map_height; ++y)
      for (A_long x = 0; x < map_width; ++x) {
        // For the smaller output with a layer the source is that 19 by 13 output, so map columns
        // 19 to 23 and rows 13 to 15 must read 0. For the larger one the whole 30 by 20 must read
        // 1, so the copy has to fill the output beyond the layer's own size.
        const bool inside = x < source.width() && y < source.height();
        // With a layer, the output holds the copy; the recorder did not overwrite it.
        const float expected = !inside        ? 0.0f
                               : c.with_layer ? 1.0f
                                              : ReadProperty(source.template At<TypeParam>(x, y), 1);
        // ASSERT stops at the first wrong value and names its position, instead of reporting
        // hundreds of them.
        ASSERT_EQ(g_seen.map[static_cast<size_t>(y) * map_width + x], expected) << x << "," << y;
      }
    EXPECT_TRUE(output.PaddingIntact());
    this->ExpectEverythingGivenBack();
  }
}

TYPED_TEST(DriverTest, EmptyFrameRendersNothingAndSucceeds) {
  World empty_input(0, 0, TestFixture::kDepth), empty_output(0, 0, TestFixture::kDepth);
  this->host_.SetInputLayer(&empty_input);
  // One slope type and one direction type, with a softness above 0, must each get through a 0 by 0
  // frame with PF_Err_NONE and with everything given back.
  for (A_long type : {1, 5}) {
    SCOPED_TRACE(type);
    this->host_.SetPopup(Type, type);
    this->host_.SetValue(MapSoftness, 5.0);
    EXPECT_EQ(this->host_.Render(empty_output), PF_Err_NONE);
    this->ExpectEverythingGivenBack();
  }
}

TYPED_TEST(DriverTest, RefusedPopupCheckoutsReadZeroAndTheRenderGoesOn) {
  // "Property" refused: 0, a flat map, so the noise passes through although its red
  // channel would steer streaks. "Type" refused as well: 0 renders as a slope type.
  this->host_.SetPopup(Type, 5);
  this->host_.Faults().FailCheckout(Type, 1, PF_Err_INTERNAL_STRUCT_DAMAGED);
  this->host_.Faults().FailCheckout(Property, 1, PF_Err_INTERNAL_STRUCT_DAMAGED);
  ASSERT_EQ(this->Render(), PF_Err_NONE);
  const std::vector<minihost::Call> iterations = this->CallsOf(this->IterateKind());
  ASSERT_EQ(iterations.size(), 1u);
  // The popup was set to 5, a direction type that runs without a source. Seeing a source here
  // proves that the refused checkout was read as 0 and that the chosen value did not slip through.
  EXPECT_TRUE(iterations[0].has_src);
  EXPECT_TRUE(SamePixels(this->output_, this->input_));
  this->ExpectEverythingGivenBack();
}

// ---------------------------------------------------------------- stopping early

TYPED_TEST(DriverTest, CancelledWhileTheMapIsBuiltGivesEverythingBack) {
  World layer(kWidth, kHeight, TestFixture::kDepth);
  this->FillNoise(layer, 9);
  for (bool with_layer : {false, true}) {
    SCOPED_TRACE(with_layer ? "map layer" : "no map layer");
    // Faults and the cancelled state belong to the host and would carry over from the first round,
    // so both are cleared before the next answer is set up.
    this->host_.Faults().Clear();
    this->host_.ClearCancel();
    this->host_.SetLayer(VectorMap, with_layer ? &layer : nullptr);
    this->host_.Faults().AnswerProgress(PF_Interrupt_CANCEL, 1);
    EXPECT_EQ(this->Render(), PF_Interrupt_CANCEL);
    std::vector<std::string> tail = {"new_world", "progress 8192/65536", "dispose_world"};
    // With a map layer the checkin already happened right after the copy, before new_world, so it
    // is not part of the tail. Without one the layer is still held when the cancel arrives and has
    // to be released last.
    if (!with_layer) tail.push_back("checkin 5");
    const std::vector<std::string> trace = this->Trace();
    // Guards the iterator arithmetic below: with a trace shorter than the tail, trace.end() -
    // tail.size() would point before the beginning.
    ASSERT_GE(trace.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(trace.end() - tail.size(), trace.end()), tail);
    this->ExpectEverythingGivenBack();
  }
}

TYPED_TEST(DriverTest, HostErrorsAreReturnedWithEverythingGivenBack) {
  World layer(kWidth, kHeight, TestFixture::kDepth);
  this->FillNoise(layer, 4);
  this->host_.SetLayer(VectorMap, &layer);
  // A clean run first, to learn the sequence numbers of the calls to fail.
  ASSERT_EQ(this->Render(), PF_Err_NONE);
  const std::vector<minihost::Call> clean = this->host_.Log();
  // Finds the nth call of a kind, counted from 1. The kind is tested first, so nth goes down just
  // for matching calls. If there is no such call the test is marked as failed and 0 is returned.
  auto seq_of = [&](CallKind kind, int nth) -> std::uint64_t {
    for (const minihost::Call& call : clean)
      if (call.kind == kind && --nth == 0) return call.seq;
    ADD_FAILURE() << "no such call";
    return 0;
  };

  struct Case {
    const char* name;
    CallKind kind;
    int nth;  // among the calls of that kind
    PF_Err code;
    const char* last;  // the last call the render makes before giving back
  };
  // The seventh checkout and checkin are those of the vector map, after the six pairs in
  // kParameterReads. The codes mix PF_Err values, an interrupt and plain numbers, because the
  // render must return whatever the host answered, unchanged.
  const Case cases[] = {
      {"vector map checkout", CallKind::kCheckoutParam, 7, PF_Err_INVALID_INDEX, "checkout 5"},
      {"copy", CallKind::kCopy, 1, PF_Err_INTERNAL_STRUCT_DAMAGED, "copy"},
      {"vector map checkin", CallKind::kCheckinParam, 7, PF_Err_INVALID_CALLBACK, "checkin 5"},
      {"new world", CallKind::kNewWorld, 1, PF_Err_OUT_OF_MEMORY, "new_world"},
      {"first progress", CallKind::kProgress, 1, 42, "progress 8192/65536"},
      {"second progress", CallKind::kProgress, 2, PF_Interrupt_CANCEL, "progress 32768/65536"},
      {"iteration", this->IterateKind(), 1, 1234, "iterate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    this->host_.Faults().Clear();
    this->host_.ClearCancel();
    this->host_.ResetLedger();
    // The number comes from the clean run. It fits this run because both start with ClearLog and
    // make the same calls up to the one that fails.
    const std::uint64_t seq = seq_of(c.kind, c.nth);
    this->host_.ClearLog();
    this->host_.Faults().FailCall(seq, c.code);
    EXPECT_EQ(this->host_.Render(this->output_), c.code);
    const std::vector<std::string> trace = this->Trace();
    // After the failing call only the release of what is still held follows.
    auto failed = std::find(trace.begin(), trace.end(), std::string(c.last));
    ASSERT_NE(failed, trace.end());
    for (auto it = failed + 1; it != trace.end(); ++it)
      EXPECT_TRUE(*it == "dispose_world" || *it == "checkin 5") << *it;
    this->ExpectEverythingGivenBack();
  }
}

// ---------------------------------------------------------------- suites

TEST(FloatDriver, WithoutTheSamplingSuiteStopsBeforeTheIteration) {
  minihost::Module module(WISPFIELD_MODULE_PATH);
  for (Depth depth : {Depth::k8, Depth::k16, Depth::kFloat}) {
    SCOPED_TRACE(minihost::DepthName(depth));
    // A new host for each depth, so the suite removed below and the logged calls of one depth do
    // not reach the next. The module is loaded once and shared.
    minihost::Host host(module.entry());
    ASSERT_EQ(host.GlobalSetup(), PF_Err_NONE);
    ASSERT_EQ(host.ParamsSetup(), PF_Err_NONE);
    World input(8, 6, depth), output(8, 6, depth, Fill::kGarbage);
    host.SetInputLayer(&input);
    host.SetPopup(Type, 1);
    host.SetPopup(Property, 1);
    host.Faults().RemoveSuite(kPFSamplingFloatSuite);
    host.ClearLog();
    // Only the float samplers need it.
    EXPECT_EQ(host.Render(output), depth == Depth::kFloat ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE);
    bool iterated = false;
    for (CallKind kind : host.LogKinds())
      iterated |=
          kind == CallKind::kIterate8 || kind == CallKind::kIterate16 || kind == CallKind::kIterateFloat;
    EXPECT_EQ(iterated, depth != Depth::kFloat);
    EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();

    // The suite is asked for only when there is an iteration to run.
    host.SetPopup(Type, 6);
    // The sampling suite is still removed, yet even float depth succeeds, because type 6 has no
    // iteration that would need it.
    EXPECT_EQ(host.Render(output), PF_Err_NONE);
  }
}

}  // namespace
}  // namespace wispfield
