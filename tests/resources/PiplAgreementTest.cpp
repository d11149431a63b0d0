// The host reads the version and flags twice: from the property list before loading the
// module, and from global setup afterwards. A mismatch makes the host refuse the effect,
// so the list's values are checked against what MainEntry actually declares.
#include <gtest/gtest.h>

#include <cstring>

#include "piplreader/PiplReader.h"
#include "protocol/Protocol.h"
#include "resources/PiplBytes.h"

extern "C" PF_Err MainEntry(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*);

namespace {

TEST(PiplAgreement, ListRepeatsGlobalSetup) {
  const auto pipl = wispfield::pipl::DecodePipl(wispfield::pipl::kPiplBytes);
  ASSERT_TRUE(pipl);

  PF_InData in_data;
  PF_OutData out_data;
  std::memset(&in_data, 0, sizeof in_data);
  std::memset(&out_data, 0, sizeof out_data);
  ASSERT_EQ(MainEntry(PF_Cmd_GLOBAL_SETUP, &in_data, &out_data, nullptr, nullptr, nullptr), PF_Err_NONE);

  EXPECT_EQ(pipl->effect_version, out_data.my_version);
  EXPECT_EQ(pipl->out_flags, uint32_t(out_data.out_flags));
  EXPECT_EQ(pipl->out_flags2, uint32_t(out_data.out_flags2));
  EXPECT_EQ(pipl->effect_version, 0x000B0600u);
  EXPECT_EQ(pipl->out_flags, 0x06000000u);
  EXPECT_EQ(pipl->out_flags2, 0x08000000u);
}

// The host finds the function the list names among the module's exports.
TEST(PiplAgreement, EntryPointIsTheExport) {
  const auto pipl = wispfield::pipl::DecodePipl(wispfield::pipl::kPiplBytes);
  ASSERT_TRUE(pipl);
  ASSERT_EQ(pipl->entry_points.size(), 1u);
  EXPECT_EQ(pipl->entry_points[0].function, "MainEntry");
  EXPECT_EQ(pipl->name, pipl->match_name);
}

}  // namespace
