// Every host call that a successful command makes, made to fail in turn.
//
// Each scene (parameter setup, the two parameter-UI commands under old and new hosts, and
// a render of every type at every depth with and without a map layer) is run once as
// recorded; the fault points are then derived from that recording, so a host call that
// the effect starts making is covered without editing this file. Each fault point is
// replayed on a fresh host with just that one fault, and the replay must
//   - return exactly the code the table below derives from the kind of the failing call,
//   - give back every suite, checkout and world (the host's ledger),
//   - write nothing outside the output's pixels and leave the layers as they were,
//   - actually have reached the faulted call,
//   - when the code ends the command, call the host for nothing but giving things back
//     after the fault; when the effect ignores the failure, still do the command's work.
//
// The table, for a recorded call answering the host code C (BAD_CALLBACK_PARAM is
// PF_Err_BAD_CALLBACK_PARAM, OUT_OF_MEMORY PF_Err_OUT_OF_MEMORY):
//
//   call                                     command returns  why
//   add_param                                C                registration stops there
//   checkout_param of "Vector Map"           C
//   checkout_param of a slider or the angle  0                read as 0, the render goes on
//   checkout_param of a popup                0                read as 0 (type 0 draws as
//                                                             the first type)
//   checkin_param of "Vector Map", map layer C                the explicit check-in after
//                                                             the copy
//   checkin_param of anything else           0                given back at the end
//   progress                                 C                (PF_Interrupt_CANCEL too:
//                                                             the user stopped)
//   copy, iterate, iterate16, iterateFloat   C
//   PF_NewWorld                              C; OUT_OF_MEMORY when the host's allocation
//                                                             throws
//   PF_DisposeWorld, ReleaseSuite            0                given back at the end
//   AcquireSuite of the format query         0, or BAD_CALLBACK_PARAM for a float output:
//                                                             the format then follows the
//                                                             deep flag, never float, and
//                                                             our host's iterator refuses
//                                                             a float world of another
//                                                             depth
//   AcquireSuite through a suite cache       BAD_CALLBACK_PARAM  refused, or 0 with no
//                                                             table
//   PF_GetPixelFormat                        BAD_CALLBACK_PARAM  the format stays unknown
//   PF_UpdateParamUI enabling "Angle Offset" 0
//   PF_UpdateParamUI renaming the slider     C
//
// A kind of call the table does not know fails the test, so that a new host call gets
// its row here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "minihost/CallLog.h"
#include "minihost/Host.h"
#include "minihost/Module.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"
#include "tests/reliability/Stage.h"

namespace wispfield::reliability {
namespace {

using minihost::Call;
using minihost::CallKind;
using minihost::Depth;
using minihost::Host;

// Two host codes for every failable call: a code of the host's own list, and one that is
// none of its codes (negative), to show the value is passed back unchanged.
constexpr PF_Err kHostCodes[] = {PF_Err_INTERNAL_STRUCT_DAMAGED, -0x2A17};

std::uint64_t& TotalFaultPoints() {
  static std::uint64_t total = 0;
  return total;
}

// The total for the whole run, for the README: printed when the binary ends.
class TotalPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("[ reliability ] fault points replayed with everything given back: %llu\n",
                static_cast<unsigned long long>(TotalFaultPoints()));
  }
};
const ::testing::Environment* const kTotalPrinter = ::testing::AddGlobalTestEnvironment(new TotalPrinter);

// ---------------------------------------------------------------- the table

bool IsIteration(CallKind kind) {
  return kind == CallKind::kIterate8 || kind == CallKind::kIterate16 || kind == CallKind::kIterateFloat;
}

// The World suite acquired by the pixel-format query, outside any cache: the call that
// the format report follows.
bool IsFormatQuery(const std::vector<Call>& recording, std::size_t i) {
  return recording[i].kind == CallKind::kAcquireSuite && i + 1 < recording.size() &&
         recording[i + 1].kind == CallKind::kGetPixelFormat;
}

// The query without its suite: the format follows the output's deep flag.
PF_Err QueryFallbackResult(const Scene& scene) {
  return scene.depth == Depth::kFloat ? PF_Err_BAD_CALLBACK_PARAM : PF_Err_NONE;
}

// What the command returns when recorded call i answers code; nothing for a kind this
// table does not know.
std::optional<PF_Err> ExpectedWhenFailing(const Scene& scene, const std::vector<Call>& recording,
                                          std::size_t i, PF_Err code) {
  const Call& call = recording[i];
  switch (call.kind) {
    case CallKind::kAddParam:
    case CallKind::kProgress:
    case CallKind::kCopy:
    case CallKind::kIterate8:
    case CallKind::kIterate16:
    case CallKind::kIterateFloat:
    case CallKind::kNewWorld:
      return code;
    case CallKind::kCheckoutParam:
      return call.index == VectorMap ? code : PF_Err_NONE;
    case CallKind::kCheckinParam:
      return call.index == VectorMap && scene.map_layer ? code : PF_Err_NONE;
    case CallKind::kDisposeWorld:
    case CallKind::kReleaseSuite:
      return PF_Err_NONE;
    case CallKind::kAcquireSuite:
      return IsFormatQuery(recording, i) ? QueryFallbackResult(scene) : PF_Err_BAD_CALLBACK_PARAM;
    case CallKind::kGetPixelFormat:
      return PF_Err_BAD_CALLBACK_PARAM;
    case CallKind::kUpdateParamUI:
      return call.index == AngleOffset ? PF_Err_NONE : code;
    case CallKind::kSprintf:
    case CallKind::kStrcpy:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- fault points

struct FaultPoint {
  std::string what;
  std::function<void(Host&)> arm;
  PF_Err expected = PF_Err_NONE;
  std::size_t target = 0;  // the recorded call that the fault hits (the first, for a suite)
  // The command stops at the fault: afterwards it only gives back what it holds.
  bool ends_command = false;
};

// The 1-based number of recorded call i among the calls that satisfy same().
int NthOf(const std::vector<Call>& recording, std::size_t i, const std::function<bool(const Call&)>& same) {
  int nth = 0;
  for (std::size_t j = 0; j <= i; ++j) nth += same(recording[j]) ? 1 : 0;
  return nth;
}

std::vector<FaultPoint> DeriveFaultPoints(const Scene& scene, const std::vector<Call>& recording) {
  std::vector<FaultPoint> points;
  auto add = [&](std::size_t i, std::string what, std::function<void(Host&)> arm, PF_Err expected,
                 PF_Err code) {
    // A failure the command passes on, or a suite it cannot have, ends it there.
    const bool ends =
        expected != PF_Err_NONE &&
        (expected == code || (recording[i].kind == CallKind::kAcquireSuite && !IsFormatQuery(recording, i)) ||
         recording[i].kind == CallKind::kGetPixelFormat || expected == PF_Err_OUT_OF_MEMORY);
    points.push_back({minihost::Describe(recording[i]) + ": " + what, std::move(arm), expected, i, ends});
  };

  for (std::size_t i = 0; i < recording.size(); ++i) {
    const Call& call = recording[i];
    if (!minihost::Failable(call.kind)) continue;
    for (const PF_Err code : kHostCodes) {
      const std::optional<PF_Err> expected = ExpectedWhenFailing(scene, recording, i, code);
      if (!expected) {
        ADD_FAILURE() << "no expected result for a failing " << minihost::Describe(call)
                      << ": give this kind of call its row in the table";
        continue;
      }
      const std::uint64_t seq = call.seq;
      add(
          i, "answers " + std::to_string(code), [seq, code](Host& h) { h.Faults().FailCall(seq, code); },
          *expected, code);
    }

    // The same failures through the host's own fault switches, counted per kind.
    const PF_Err code = kHostCodes[0];
    const std::optional<PF_Err> expected = ExpectedWhenFailing(scene, recording, i, code);
    if (!expected) continue;
    switch (call.kind) {
      case CallKind::kCheckoutParam: {
        const A_long index = call.index;
        const int nth = NthOf(recording, i, [index](const Call& c) {
          return c.kind == CallKind::kCheckoutParam && c.index == index;
        });
        add(
            i, "refused checkout", [index, nth, code](Host& h) { h.Faults().FailCheckout(index, nth, code); },
            *expected, code);
        break;
      }
      case CallKind::kCopy: {
        const int nth = NthOf(recording, i, [](const Call& c) { return c.kind == CallKind::kCopy; });
        add(
            i, "refused copy", [nth, code](Host& h) { h.Faults().FailCopy(code, nth); }, *expected, code);
        break;
      }
      case CallKind::kNewWorld: {
        const int nth = NthOf(recording, i, [](const Call& c) { return c.kind == CallKind::kNewWorld; });
        add(
            i, "refused world", [nth, code](Host& h) { h.Faults().FailNewWorld(code, nth); }, *expected,
            code);
        add(
            i, "allocation throws std::bad_alloc",
            [nth](Host& h) { h.Faults().ThrowBadAllocOnNewWorld(nth); }, PF_Err_OUT_OF_MEMORY, code);
        break;
      }
      case CallKind::kProgress: {
        const int nth = NthOf(recording, i, [](const Call& c) { return c.kind == CallKind::kProgress; });
        add(
            i, "user stops the render",
            [nth](Host& h) { h.Faults().AnswerProgress(PF_Interrupt_CANCEL, nth); }, PF_Interrupt_CANCEL,
            PF_Interrupt_CANCEL);
        break;
      }
      case CallKind::kAddParam: {
        const int nth = NthOf(recording, i, [](const Call& c) { return c.kind == CallKind::kAddParam; });
        add(
            i, "refused parameter", [nth, code](Host& h) { h.Faults().RefuseAddParam(nth, code); }, *expected,
            code);
        break;
      }
      default:
        break;
    }
  }

  // Every suite the command acquired, missing altogether or handed out as a null table.
  std::set<std::string> suites;
  for (std::size_t i = 0; i < recording.size(); ++i) {
    const Call& call = recording[i];
    if (call.kind != CallKind::kAcquireSuite || !suites.insert(call.name).second) continue;
    // Only a cache's acquisition raises; a suite the format query alone asks for is
    // worked around.
    bool cached = false;
    for (std::size_t j = 0; j < recording.size(); ++j)
      cached = cached || (recording[j].kind == CallKind::kAcquireSuite && recording[j].name == call.name &&
                          !IsFormatQuery(recording, j));
    const PF_Err expected = cached ? PF_Err_BAD_CALLBACK_PARAM : QueryFallbackResult(scene);
    const std::string name = call.name;
    for (const SPErr answer : {minihost::kSuiteNotFound, SPErr{0}}) {
      points.push_back({"\"" + name + "\" " + (answer == 0 ? "handed out as a null table" : "missing"),
                        [name, answer](Host& h) { h.Faults().FailSuite(name, answer); }, expected, i,
                        // Missing from the start, the suite may first be worked around.
                        false});
    }
  }
  return points;
}

// Calls that do the command's work, as opposed to taking and giving back.
bool IsWork(CallKind kind) {
  return IsIteration(kind) || kind == CallKind::kCopy || kind == CallKind::kNewWorld ||
         kind == CallKind::kUpdateParamUI || kind == CallKind::kAddParam;
}

bool IsGivingBack(CallKind kind) {
  return kind == CallKind::kReleaseSuite || kind == CallKind::kCheckinParam ||
         kind == CallKind::kDisposeWorld;
}

std::size_t CountWork(const std::vector<Call>& calls) {
  std::size_t count = 0;
  for (const Call& call : calls) count += IsWork(call.kind) ? 1 : 0;
  return count;
}

std::string LogText(const std::vector<Call>& calls) {
  std::string text;
  for (const Call& call : calls)
    text += "  " + minihost::Describe(call) + (call.injected ? "  (fault)" : "") + "\n";
  return text;
}

// ---------------------------------------------------------------- the scenes

std::vector<Scene> AllScenes() {
  std::vector<Scene> scenes;
  scenes.push_back(Scene{.command = Command::kParamsSetup});
  for (const PF_Cmd cmd : {PF_Cmd_USER_CHANGED_PARAM, PF_Cmd_UPDATE_PARAMS_UI})
    for (const A_long type : {1, 4})
      for (const auto& [major, minor] : {std::pair<A_short, A_short>{13, 28}, {12, 10}})
        scenes.push_back(Scene{.command = Command::kUpdateParamsUI,
                               .type = type,
                               .ui_cmd = cmd,
                               .major = major,
                               .minor = minor});
  for (const Depth depth : {Depth::k8, Depth::k16, Depth::kFloat})
    for (A_long type = 1; type <= 5; ++type)
      for (const bool map_layer : {false, true})
        scenes.push_back(
            Scene{.command = Command::kRender, .depth = depth, .type = type, .map_layer = map_layer});
  return scenes;
}

class FaultEnumerationTest : public ::testing::TestWithParam<Scene> {
 protected:
  minihost::Module module_{WISPFIELD_MODULE_PATH};
};

TEST_P(FaultEnumerationTest, EveryFailingHostCallGivesTheTablesCodeAndLeavesNothingHeld) {
  const Scene& scene = GetParam();

  std::vector<Call> recording;
  {
    Stage stage(module_, scene);
    ASSERT_EQ(stage.Run(), PF_Err_NONE);
    recording = stage.host().Log();
    ASSERT_TRUE(stage.host().Ledger().Balanced()) << stage.host().Ledger().Report();
  }
  const std::vector<FaultPoint> points = DeriveFaultPoints(scene, recording);
  ASSERT_FALSE(points.empty()) << "the command made no call that can fail:\n" << LogText(recording);

  for (const FaultPoint& point : points) {
    SCOPED_TRACE(point.what);
    Stage stage(module_, scene);
    point.arm(stage.host());

    const PF_Err err = stage.Run();

    const std::vector<Call> replay = stage.host().Log();
    EXPECT_EQ(err, point.expected) << LogText(replay);
    EXPECT_TRUE(stage.host().Ledger().Balanced()) << stage.host().Ledger().Report() << LogText(replay);
    EXPECT_TRUE(stage.LayersUntouched());
    EXPECT_TRUE(stage.OutputPaddingIntact());

    // Up to the fault the replay is the recording, and the fault struck there.
    ASSERT_GT(replay.size(), point.target) << LogText(replay);
    EXPECT_EQ(replay[point.target].kind, recording[point.target].kind);
    EXPECT_TRUE(replay[point.target].injected) << "the fault was never reached:\n" << LogText(replay);

    if (point.ends_command) {
      for (std::size_t j = point.target + 1; j < replay.size(); ++j)
        EXPECT_TRUE(IsGivingBack(replay[j].kind)) << "after the fault: " << minihost::Describe(replay[j]);
    } else if (point.expected == PF_Err_NONE) {
      EXPECT_EQ(CountWork(replay), CountWork(recording)) << "an ignored failure stopped the work:\n"
                                                         << LogText(replay);
    }
  }
  TotalFaultPoints() += points.size();
  std::printf("[ reliability ] %s: %zu fault points from %zu recorded calls\n", scene.Name().c_str(),
              points.size(), recording.size());
}

// Faults that no single recorded call stands for: every call of a kind failing at once,
// and a host that fails everything. The code is the first failure's that the command
// passes on.
TEST_P(FaultEnumerationTest, EveryCallOfAKindFailingAtOnceGivesTheFirstPassedOnCode) {
  const Scene& scene = GetParam();
  const bool render = scene.command == Command::kRender;
  struct Case {
    const char* what;
    std::function<void(Host&)> arm;
    PF_Err expected;
  };
  const std::vector<Case> cases = {
      // Sliders, angle and popups read as 0; "Vector Map" is passed on.
      {"every checkout refused",
       [](Host& h) {
         for (A_long index = 0; index < ParamCount; ++index)
           h.Faults().FailCheckout(index, 0, PF_Err_INVALID_INDEX);
       },
       render ? PF_Err_INVALID_INDEX : PF_Err_NONE},
      {"every world refused", [](Host& h) { h.Faults().FailNewWorld(PF_Err_OUT_OF_MEMORY, 0); },
       render ? PF_Err_OUT_OF_MEMORY : PF_Err_NONE},
      {"every progress report stops", [](Host& h) { h.Faults().AnswerProgress(PF_Interrupt_CANCEL, 0); },
       render ? PF_Interrupt_CANCEL : PF_Err_NONE},
      // A render works around the format query and reads refused values as 0, so the
      // "Vector Map" checkout is the first failure it passes on; the UI update cannot
      // have its first suite.
      {"every host call fails",
       [](Host& h) {
         for (std::uint64_t seq = 1; seq <= 64; ++seq)
           h.Faults().FailCall(seq, PF_Err_INTERNAL_STRUCT_DAMAGED);
       },
       scene.command == Command::kUpdateParamsUI ? PF_Err_BAD_CALLBACK_PARAM
                                                 : PF_Err_INTERNAL_STRUCT_DAMAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stage stage(module_, scene);
    c.arm(stage.host());

    const PF_Err err = stage.Run();

    const std::vector<Call> replay = stage.host().Log();
    EXPECT_EQ(err, c.expected) << LogText(replay);
    EXPECT_TRUE(stage.host().Ledger().Balanced()) << stage.host().Ledger().Report() << LogText(replay);
    EXPECT_TRUE(stage.LayersUntouched());
    EXPECT_TRUE(stage.OutputPaddingIntact());
  }
}

std::string SceneLabel(const ::testing::TestParamInfo<Scene>& info) { return info.param.Name(); }

INSTANTIATE_TEST_SUITE_P(Commands, FaultEnumerationTest, ::testing::ValuesIn(AllScenes()), SceneLabel);

}  // namespace
}  // namespace wispfield::reliability
