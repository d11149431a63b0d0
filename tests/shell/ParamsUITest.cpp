// The parameter UI updates (commands 13 and 14): "Angle Offset" enabled from a copy of
// the host's record, and the index-4 slider named after the type on hosts that rename.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/shell/ModuleHost.h"

namespace wispfield::testing {
namespace {

using minihost::Call;
using minihost::CallKind;

constexpr char kSentinelName[] = "as the host named it";
// A bit of the host's own beside the disabled bit, which the enabling must leave alone.
constexpr PF_ParamUIFlags kHostUiFlags = PF_PUI_DISABLED | 0x0400;

class ParamsUITest : public ModuleTest {
 protected:
  ParamsUITest() {
    host_.ParamsSetup();
    host_.ClearLog();
  }

  // Sends cmd with the "Type" popup at type, the angle's record disabled with one more
  // host bit and the slider carrying a name of the host's; keeps what the effect was given.
  PF_Err Send(PF_Cmd cmd, A_long type) {
    BeforeEntry([this, type](PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef** params) {
      params[1]->u.pd.value = type;
      params[3]->ui_flags = kHostUiFlags;
      std::strcpy(params[4]->name, kSentinelName);
      std::memcpy(&angle_given_, params[3], sizeof angle_given_);
    });
    return host_.Send(cmd);
  }

  std::string SliderName() { return host_.Params()[4]->name; }

  PF_ParamDef angle_given_{};
};

struct Version {
  A_short major, minor;
  bool renames;
};
const Version kVersions[] = {{12, 10, false}, {12, 11, true}, {13, 0, true}, {11, 99, false}, {12, 0, false}};
const A_long kTypes[] = {1, 2, 3, 4, 5, 0, 6, -1, -4, 1000};

bool IsDirection(A_long type) { return type == 4 || type == 5; }

TEST_F(ParamsUITest, EnablesTheAngleAndNamesTheSliderFromHostVersion12_11On) {
  for (const Version& v : kVersions) {
    for (const A_long type : kTypes) {
      SCOPED_TRACE(::testing::Message() << "host " << v.major << "." << v.minor << ", type " << type);
      host_.SetVersion(v.major, v.minor);
      host_.ClearLog();

      ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI, type), PF_Err_NONE);

      const std::string name = IsDirection(type) ? "Revolutions" : "Ridge Smoothness";
      const std::vector<Call> log = host_.Log();
      std::vector<CallKind> expected_kinds = {CallKind::kAcquireSuite, CallKind::kUpdateParamUI};
      if (v.renames) {
        expected_kinds.insert(expected_kinds.end(), {CallKind::kAcquireSuite, CallKind::kStrcpy,
                                                     CallKind::kUpdateParamUI, CallKind::kReleaseSuite});
      }
      expected_kinds.push_back(CallKind::kReleaseSuite);
      ASSERT_EQ(host_.LogKinds(), expected_kinds) << LogText();

      EXPECT_EQ(log[0].name, "PF Param Utils Suite");
      EXPECT_EQ(log[0].version, 2);

      // The angle is shown from a copy: only the disabled bit differs from the host's
      // record, and the host's record itself is left as it was.
      const Call& enable = log[1];
      EXPECT_EQ(enable.index, 3);
      PF_ParamDef expected_copy = angle_given_;
      expected_copy.ui_flags = kHostUiFlags & ~PF_PUI_DISABLED;
      EXPECT_EQ(std::memcmp(&enable.record, &expected_copy, sizeof expected_copy), 0);
      EXPECT_EQ(host_.Params()[3]->ui_flags, kHostUiFlags);

      if (v.renames) {
        EXPECT_EQ(log[2].name, "PF ANSI Suite");
        EXPECT_EQ(log[2].version, 1);
        EXPECT_EQ(log[3].name, name);
        EXPECT_EQ(log[4].index, 4);
        EXPECT_EQ(std::string(log[4].record.name), name);
        EXPECT_EQ(SliderName(), name);
      } else {
        EXPECT_EQ(SliderName(), kSentinelName);
      }
      EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
    }
  }
}

TEST_F(ParamsUITest, GivesBackExactlyTheTwoSuitesUnderTheirOwnNamesAndVersions) {
  host_.SetVersion(13, 0);
  ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI, 4), PF_Err_NONE);
  std::vector<std::pair<std::string, A_long>> acquired, released;
  for (const Call& call : CallsOf(CallKind::kAcquireSuite)) acquired.emplace_back(call.name, call.version);
  for (const Call& call : CallsOf(CallKind::kReleaseSuite)) released.emplace_back(call.name, call.version);
  std::sort(acquired.begin(), acquired.end());
  std::sort(released.begin(), released.end());
  const std::vector<std::pair<std::string, A_long>> expected = {{"PF ANSI Suite", 1},
                                                                {"PF Param Utils Suite", 2}};
  EXPECT_EQ(acquired, expected);
  EXPECT_EQ(released, expected);
}

TEST_F(ParamsUITest, OnlyTheNameUpdatesResultBecomesTheCommands) {
  struct Case {
    A_short major, minor;
    PF_Err enable_result, name_result;
    PF_Err expected;
  };
  const Case cases[] = {
      {13, 0, PF_Err_INVALID_INDEX, PF_Err_NONE, PF_Err_NONE},
      {13, 0, PF_Err_NONE, PF_Err_INTERNAL_STRUCT_DAMAGED, PF_Err_INTERNAL_STRUCT_DAMAGED},
      {12, 11, PF_Err_INVALID_INDEX, -5, -5},
      {12, 10, PF_Err_INVALID_INDEX, PF_Err_NONE, PF_Err_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.major << "." << c.minor << " " << c.enable_result << "/" << c.name_result);
    host_.SetVersion(c.major, c.minor);
    // A first run finds the two updates' places in the log; the second fails them there.
    host_.Faults().Clear();
    host_.ClearLog();
    ASSERT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI, 5), PF_Err_NONE);
    const std::vector<Call> updates = CallsOf(CallKind::kUpdateParamUI);
    host_.ClearLog();
    if (c.enable_result != PF_Err_NONE) host_.Faults().FailCall(updates.at(0).seq, c.enable_result);
    if (c.name_result != PF_Err_NONE) host_.Faults().FailCall(updates.at(1).seq, c.name_result);

    EXPECT_EQ(Send(PF_Cmd_UPDATE_PARAMS_UI, 5), c.expected);

    // A refused enabling does not stop the renaming.
    EXPECT_EQ(CallsOf(CallKind::kUpdateParamUI).size(), updates.size()) << LogText();
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

TEST_F(ParamsUITest, UserChangedParamAndUpdateParamsUIMakeTheSameCalls) {
  for (const Version& v : kVersions) {
    for (const A_long type : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << v.major << "." << v.minor << " type " << type);
      host_.SetVersion(v.major, v.minor);
      host_.ClearLog();
      const PF_Err changed = Send(PF_Cmd_USER_CHANGED_PARAM, type);
      const std::vector<std::string> changed_log = DescribedLog();
      host_.ClearLog();
      const PF_Err update = Send(PF_Cmd_UPDATE_PARAMS_UI, type);
      EXPECT_EQ(changed, update);
      EXPECT_EQ(changed_log, DescribedLog());
    }
  }
}

TEST_F(ParamsUITest, SuiteTheHostCannotSupplyEndsTheCommandWithBadCallbackParamAndGivesBackTheRest) {
  struct Case {
    const char* suite;
    SPErr answer;  // 0: success with a null table
    std::vector<CallKind> expected;
  };
  const std::vector<Case> cases = {
      // The enabling comes first: without the utilities nothing is named.
      {"PF Param Utils Suite", 0, {CallKind::kAcquireSuite}},
      {"PF Param Utils Suite", minihost::kSuiteNotFound, {CallKind::kAcquireSuite}},
      {"PF ANSI Suite",
       minihost::kSuiteNotFound,
       {CallKind::kAcquireSuite, CallKind::kUpdateParamUI, CallKind::kAcquireSuite, CallKind::kReleaseSuite}},
      {"PF ANSI Suite",
       0,
       {CallKind::kAcquireSuite, CallKind::kUpdateParamUI, CallKind::kAcquireSuite, CallKind::kReleaseSuite}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.suite << " answering " << c.answer);
    host_.SetVersion(13, 0);
    host_.Faults().Clear();
    host_.Faults().FailSuite(c.suite, c.answer);
    host_.ClearLog();

    EXPECT_EQ(Send(PF_Cmd_USER_CHANGED_PARAM, 4), PF_Err_BAD_CALLBACK_PARAM);

    EXPECT_EQ(host_.LogKinds(), c.expected) << LogText();
    EXPECT_EQ(SliderName(), kSentinelName);
    EXPECT_TRUE(host_.Ledger().Balanced()) << host_.Ledger().Report();
  }
}

}  // namespace
}  // namespace wispfield::testing
