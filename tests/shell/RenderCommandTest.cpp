// The render command as the entry point runs it: the output's format learned first, the
// driver of that depth chosen, and every host resource of the command given back
// whether the render succeeds, fails or is left by an exception.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "minihost/World.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"
#include "tests/shell/ModuleHost.h"

namespace wispfield::testing {
namespace {

using minihost::Call;
using minihost::CallKind;
using minihost::Depth;
using minihost::World;

constexpr A_long kWidth = 7;
constexpr A_long kHeight = 5;

CallKind IterationOf(Depth depth) {
  switch (depth) {
    case Depth::k8:
      return CallKind::kIterate8;
    case Depth::k16:
      return CallKind::kIterate16;
    case Depth::kFloat:
      break;
  }
  return CallKind::kIterateFloat;
}

// The bytes of every row, padding included, to show that nothing was written.
std::vector<std::uint8_t> Bytes(const World& world) {
  std::vector<std::uint8_t> bytes;
  for (A_long y = 0; y < world.height(); ++y)
    bytes.insert(bytes.end(), world.Row(y), world.Row(y) + world.rowbytes());
  return bytes;
}

class RenderCommandTest : public ModuleTest, public ::testing::WithParamInterface<Depth> {
 protected:
  RenderCommandTest()
      : input_(kWidth, kHeight, GetParam()), output_(kWidth, kHeight, GetParam(), minihost::Fill::kGarbage) {
    input_.Refill(minihost::Fill::kGarbage);
    host_.ParamsSetup();
    host_.SetInputLayer(&input_);
    host_.SetValue(Amount, 3.0);
    host_.SetValue(MapSoftness, 2.0);
    host_.ClearLog();
  }

  // Acquisitions not matched by a release under the same name and version.
  std::map<std::pair<std::string, A_long>, int> UnreleasedSuites() const {
    std::map<std::pair<std::string, A_long>, int> held;
    for (const Call& call : host_.Log()) {
      // A scripted success hands out no table, so nothing was taken.
      if (call.kind == CallKind::kAcquireSuite && call.result == 0 && !call.injected)
        ++held[{call.name, call.version}];
      if (call.kind == CallKind::kReleaseSuite) --held[{call.name, call.version}];
    }
    std::erase_if(held, [](const auto& entry) { return entry.second == 0; });
    return held;
  }

  World input_;
  World output_;
};

TEST_P(RenderCommandTest, LearnsTheFormatFirstThenRendersAtItsDepthAndGivesEverythingBack) {
  ASSERT_EQ(host_.Render(output_), PF_Err_NONE) << LogText();

  const std::vector<Call> log = host_.Log();
  // The query's own acquisition of the World suite is given back at once.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].kind, CallKind::kAcquireSuite);
  EXPECT_EQ(log[0].name, "PF World Suite");
  EXPECT_EQ(log[0].version, 2);
  EXPECT_EQ(log[1].kind, CallKind::kGetPixelFormat);
  EXPECT_EQ(log[1].format, output_.format());
  EXPECT_EQ(log[2].kind, CallKind::kReleaseSuite);
  EXPECT_EQ(log[2].name, "PF World Suite");

  EXPECT_EQ(CallsOf(IterationOf(GetParam())).size(), 1u) << LogText();
  EXPECT_EQ(CallsOf(CallKind::kNewWorld).size(), 1u);
  EXPECT_EQ(CallsOf(CallKind::kDisposeWorld).size(), 1u);
  EXPECT_EQ(CallsOf(CallKind::kCheckoutParam).size(), CallsOf(CallKind::kCheckinParam).size());
  // Each suite is acquired once through the command's cache, however often it is used:
  // the World suite twice in all (query and cache), every other at most once.
  for (const Call& call : CallsOf(CallKind::kAcquireSuite)) {
    int count = 0;
    for (const Call& other : CallsOf(CallKind::kAcquireSuite)) count += other.name == call.name;
    EXPECT_EQ(count, call.name == "PF World Suite" ? 2 : 1) << call.name;
  }
  EXPECT_TRUE(UnreleasedSuites().empty());
  EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  EXPECT_TRUE(output_.PaddingIntact());
}

TEST_P(RenderCommandTest, UnknownFormatReturnsBadCallbackParamAndRendersNothing) {
  for (const PF_PixelFormat format : {PF_PixelFormat(PF_PixelFormat_INVALID), PF_PixelFormat(0x12345678)}) {
    SCOPED_TRACE(format);
    host_.Faults().ReportPixelFormat(format);
    host_.ClearLog();
    const std::vector<std::uint8_t> before = Bytes(output_);

    EXPECT_EQ(host_.Render(output_), PF_Err_BAD_CALLBACK_PARAM);

    // Only the query reached the host: no driver ran.
    const std::vector<CallKind> expected = {CallKind::kAcquireSuite, CallKind::kGetPixelFormat,
                                            CallKind::kReleaseSuite};
    EXPECT_EQ(host_.LogKinds(), expected) << LogText();
    EXPECT_EQ(Bytes(output_), before);
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

TEST_P(RenderCommandTest, WithoutTheWorldSuiteForTheQueryTheFormatFollowsTheDeepFlag) {
  // A first run finds the query's acquisition; the second refuses just that one, so the
  // scratch world can still be made.
  ASSERT_EQ(host_.Render(output_), PF_Err_NONE);
  const std::uint64_t query = host_.Log().at(0).seq;
  host_.ClearLog();
  host_.Faults().FailCall(query, minihost::kSuiteNotFound);

  const PF_Err err = host_.Render(output_);

  // Never the float format: a float output without the suite is taken as 8-bit (which
  // our host's 8-bit iteration then refuses for a float world).
  if (GetParam() != Depth::kFloat) {
    EXPECT_EQ(err, PF_Err_NONE) << LogText();
  }
  const CallKind expected = GetParam() == Depth::k16 ? CallKind::kIterate16 : CallKind::kIterate8;
  EXPECT_EQ(CallsOf(expected).size(), 1u) << LogText();
  EXPECT_TRUE(CallsOf(CallKind::kGetPixelFormat).empty());
  EXPECT_TRUE(UnreleasedSuites().empty());
  EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
}

TEST_P(RenderCommandTest, EveryHostResourceIsGivenBackWhicheverHostCallFails) {
  ASSERT_EQ(host_.Render(output_), PF_Err_NONE);
  const std::vector<Call> clean = host_.Log();
  for (const Call& call : clean) {
    if (!minihost::Failable(call.kind)) continue;
    SCOPED_TRACE(minihost::Describe(call));
    host_.Faults().Clear();
    host_.ClearLog();
    host_.Faults().FailCall(call.seq, PF_Err_INVALID_CALLBACK);

    const PF_Err err = host_.Render(output_);

    EXPECT_TRUE(err == PF_Err_NONE || err == PF_Err_INVALID_CALLBACK || err == PF_Err_BAD_CALLBACK_PARAM)
        << err;
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report() << LogText();
  }
}

TEST_P(RenderCommandTest, ExceptionsAndMissingSuitesBecomeCodesWithEverythingGivenBack) {
  struct Case {
    const char* what;
    std::function<void(minihost::Host&)> fault;
    PF_Err expected;
  };
  const std::vector<Case> cases = {
      {"out of memory in the host's world allocation",
       [](minihost::Host& h) { h.Faults().ThrowBadAllocOnNewWorld(1); }, PF_Err_OUT_OF_MEMORY},
      {"no World suite at all", [](minihost::Host& h) { h.Faults().RemoveSuite("PF World Suite"); },
       PF_Err_BAD_CALLBACK_PARAM},
      {"World suite with a null table", [](minihost::Host& h) { h.Faults().FailSuite("PF World Suite", 0); },
       PF_Err_BAD_CALLBACK_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.Faults().Clear();
    host_.ClearLog();
    c.fault(host_);

    EXPECT_EQ(host_.Render(output_), c.expected) << LogText();

    EXPECT_TRUE(UnreleasedSuites().empty());
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

TEST(FloatRenderCommandTest, MissingFloatSuitesEndTheRenderWithBadCallbackParamAndGiveEverythingBack) {
  for (const char* suite : {"PF iterateFloat Suite", "PF SamplingFloat Suite"}) {
    SCOPED_TRACE(suite);
    minihost::Module module(WISPFIELD_MODULE_PATH);
    minihost::Host host(module.entry());
    World input(kWidth, kHeight, Depth::kFloat);
    World output(kWidth, kHeight, Depth::kFloat, minihost::Fill::kGarbage);
    host.ParamsSetup();
    host.SetInputLayer(&input);
    host.SetValue(Amount, 3.0);
    host.Faults().RemoveSuite(suite);

    EXPECT_EQ(host.Render(output), PF_Err_BAD_CALLBACK_PARAM);

    EXPECT_TRUE(host.Ledger().Balanced()) << host.Ledger().Report();
  }
}

std::string DepthLabel(const ::testing::TestParamInfo<Depth>& info) {
  switch (info.param) {
    case Depth::k8:
      return "Depth8";
    case Depth::k16:
      return "Depth16";
    case Depth::kFloat:
      break;
  }
  return "Float";
}

INSTANTIATE_TEST_SUITE_P(Depths, RenderCommandTest, ::testing::Values(Depth::k8, Depth::k16, Depth::kFloat),
                         DepthLabel);

}  // namespace
}  // namespace wispfield::testing
