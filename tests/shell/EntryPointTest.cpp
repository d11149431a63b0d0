// The command switch: which codes do something, which touch nothing, global setup, and
// the guard that turns exceptions into error codes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "protocol/Protocol.h"
#include "tests/shell/ModuleHost.h"

namespace wispfield::testing {
namespace {

class EntryPointTest : public ModuleTest {};

TEST_F(EntryPointTest, CommandsTheEffectDoesNotNameTouchNothingAndSucceed) {
  // Setdown and sequence commands, an unused slot, the first code above 14, a large
  // one and negative ones (which, compared unsigned, lie above 14 as well).
  const PF_Cmd codes[] = {2, 3, 5, 6, 7, 8, 9, 10, 12, 15, 16, 1000, INT_MAX, -1, -11, INT_MIN};
  host_.ParamsSetup();
  for (const PF_Cmd cmd : codes) {
    SCOPED_TRACE(cmd);
    std::memset(host_.OutData(), 0xA5, sizeof(PF_OutData));
    PF_OutData out_before;
    std::memcpy(&out_before, host_.OutData(), sizeof out_before);
    PF_InData in_before{};
    PF_ParamDef params_before[8]{};
    BeforeEntry([&](PF_Cmd, PF_InData* in_data, PF_OutData*, PF_ParamDef** params) {
      std::memcpy(&in_before, in_data, sizeof in_before);
      for (int i = 0; i < 8; ++i) std::memcpy(&params_before[i], params[i], sizeof(PF_ParamDef));
    });
    host_.ClearLog();

    EXPECT_EQ(host_.Send(cmd), PF_Err_NONE);

    EXPECT_EQ(std::memcmp(host_.OutData(), &out_before, sizeof out_before), 0);
    EXPECT_EQ(std::memcmp(host_.InData(), &in_before, sizeof in_before), 0);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(std::memcmp(host_.Params()[i], &params_before[i], sizeof(PF_ParamDef)), 0) << "param " << i;
    EXPECT_TRUE(host_.Log().empty()) << LogText();
  }
}

TEST_F(EntryPointTest, GlobalSetupAssignsTheVersionAndAddsItsFlagsToTheHosts) {
  struct Case {
    A_u_long version_before;
    PF_OutFlags flags_before;
    PF_OutFlags2 flags2_before;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0xFFFFFFFFu, 0x00000411, 0x00000001},
      {0x000B0601u, static_cast<PF_OutFlags>(0x82000000u), static_cast<PF_OutFlags2>(0xF0000008u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version_before);
    std::memset(host_.OutData(), 0x5A, sizeof(PF_OutData));
    host_.OutData()->my_version = c.version_before;
    host_.OutData()->out_flags = c.flags_before;
    host_.OutData()->out_flags2 = c.flags2_before;
    PF_OutData expected;
    std::memcpy(&expected, host_.OutData(), sizeof expected);
    expected.my_version = 0xB0600;
    expected.out_flags = static_cast<PF_OutFlags>(static_cast<A_u_long>(c.flags_before) | 0x06000000u);
    expected.out_flags2 = static_cast<PF_OutFlags2>(static_cast<A_u_long>(c.flags2_before) | 0x08000000u);
    host_.ClearLog();

    EXPECT_EQ(host_.GlobalSetup(), PF_Err_NONE);

    EXPECT_EQ(host_.OutData()->my_version, 0xB0600u);
    EXPECT_EQ(host_.OutData()->out_flags, expected.out_flags);
    EXPECT_EQ(host_.OutData()->out_flags2, expected.out_flags2);
    // Nothing else in the record changes, and the host is asked nothing.
    EXPECT_EQ(std::memcmp(host_.OutData(), &expected, sizeof expected), 0);
    EXPECT_TRUE(host_.Log().empty()) << LogText();
  }
}

// What the replaced sprintf throws; the command runs on this thread. The effect raises
// host codes as a type of its own, so an integer thrown at it is no code but a stray
// exception like any other.
enum class Throw { kBadAlloc, kBareCode, kNegativeCode, kRuntimeError, kDouble };
thread_local Throw g_throw = Throw::kBadAlloc;

int ThrowingSprintf(char*, const char*, ...) {
  switch (g_throw) {
    case Throw::kBadAlloc:
      throw std::bad_alloc();
    case Throw::kBareCode:
      throw A_long{PF_Err_CANNOT_PARSE_KEYFRAME_TEXT};
    case Throw::kNegativeCode:
      throw A_long{-1234};
    case Throw::kRuntimeError:
      throw std::runtime_error("not a host code");
    case Throw::kDouble:
      throw 2.5;
  }
  return 0;
}

TEST_F(EntryPointTest, NoExceptionLeavesTheEntryPoint) {
  struct Case {
    Throw what;
    PF_Err expected;
  };
  const Case cases[] = {
      {Throw::kBadAlloc, PF_Err_OUT_OF_MEMORY},          {Throw::kBareCode, PF_Err_BAD_CALLBACK_PARAM},
      {Throw::kNegativeCode, PF_Err_BAD_CALLBACK_PARAM}, {Throw::kRuntimeError, PF_Err_BAD_CALLBACK_PARAM},
      {Throw::kDouble, PF_Err_BAD_CALLBACK_PARAM},
  };
  host_.Utils().ansi.sprintf = &ThrowingSprintf;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.what));
    g_throw = c.what;
    PF_Err err = PF_Err_NONE;
    EXPECT_NO_THROW(err = host_.About());
    EXPECT_EQ(err, c.expected);
  }
}

}  // namespace
}  // namespace wispfield::testing
