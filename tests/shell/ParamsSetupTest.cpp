// Parameter registration: seven records in index order, each exactly as the host stores
// it in projects, and the first refusal ending the setup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/Protocol.h"
#include "tests/shell/ModuleHost.h"

namespace wispfield::testing {
namespace {

using minihost::Call;
using minihost::CallKind;

struct Expected {
  PF_ParamDef def;
  std::string labels;  // what a popup's namesptr must point to
};

// Every field not set here must reach the host as zero.
PF_ParamDef Cleared(A_long id, PF_ParamType type, const char* name, PF_ParamFlags flags) {
  PF_ParamDef def;
  std::memset(&def, 0, sizeof def);
  def.uu.id = id;
  def.param_type = type;
  std::strcpy(def.name, name);
  def.flags = flags;
  return def;
}

Expected Popup(A_long id, const char* name, PF_ParamFlags flags, A_long value, A_short choices,
               const char* labels) {
  Expected e{Cleared(id, PF_Param_POPUP, name, flags), labels};
  e.def.u.pd.value = value;
  e.def.u.pd.num_choices = choices;
  e.def.u.pd.dephault = static_cast<A_short>(value);
  return e;
}

Expected FixSlider(A_long id, const char* name, PF_ParamFlags flags, A_u_long valid_min, A_u_long valid_max,
                   A_u_long slider_min, A_u_long slider_max, A_u_long dephault, A_short precision) {
  Expected e{Cleared(id, PF_Param_FIX_SLIDER, name, flags), ""};
  e.def.u.fs_d.valid_min = static_cast<PF_Fixed>(valid_min);
  e.def.u.fs_d.valid_max = static_cast<PF_Fixed>(valid_max);
  e.def.u.fs_d.slider_min = static_cast<PF_Fixed>(slider_min);
  e.def.u.fs_d.slider_max = static_cast<PF_Fixed>(slider_max);
  e.def.u.fs_d.value = static_cast<PF_Fixed>(dephault);
  e.def.u.fs_d.dephault = static_cast<PF_Fixed>(dephault);
  e.def.u.fs_d.precision = precision;
  return e;
}

std::vector<Expected> ParameterTable() {
  std::vector<Expected> table;
  table.push_back(Popup(1, "Type", 0x42, 1, 5,
                        "Natural|Constant Length|Perpendicular|Direction Center|Direction Fading"));
  table.push_back(FixSlider(2, "Amount", 0, 0xFE0C0000, 0x01F40000, 0xFF9C0000, 0x00640000, 0, 1));
  Expected angle{Cleared(3, PF_Param_ANGLE, "Angle Offset", 0x20), ""};
  angle.def.ui_flags = 0x20;  // registered disabled
  table.push_back(angle);
  table.push_back(FixSlider(4, "Ridge Smoothness", 0x20, 0, 0x00640000, 0, 0x000A0000, 0x00010000, 2));
  Expected layer{Cleared(5, PF_Param_LAYER, "Vector Map", 0), ""};
  layer.def.u.ld.dephault = 0;  // no layer chosen
  table.push_back(layer);
  table.push_back(Popup(6, "Property", 0, 6, 8, "Red|Green|Blue|Alpha|Luminance|Lightness|Hue|Saturation"));
  table.push_back(FixSlider(7, "Map Softness", 0, 0, 0x01F40000, 0x00040000, 0x00320000, 0x000F0000, 1));
  return table;
}

class ParamsSetupTest : public ModuleTest {};

TEST_F(ParamsSetupTest, RegistersTheSevenParametersExactlyAsTabled) {
  host_.OutData()->num_params = 3;
  host_.ClearLog();

  ASSERT_EQ(host_.ParamsSetup(), PF_Err_NONE);

  EXPECT_EQ(host_.OutData()->num_params, 8);
  const std::vector<Expected> table = ParameterTable();
  const std::vector<Call> log = host_.Log();
  // Name first, then the record; nothing else is asked of the host (no suite either:
  // the name is copied with the utility callbacks' strcpy).
  ASSERT_EQ(log.size(), 2 * table.size()) << LogText();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Expected& expected = table[i];
    SCOPED_TRACE(expected.def.name);
    const Call& name = log[2 * i];
    const Call& add = log[2 * i + 1];
    EXPECT_EQ(name.kind, CallKind::kStrcpy);
    EXPECT_EQ(name.name, expected.def.name);
    ASSERT_EQ(add.kind, CallKind::kAddParam);
    EXPECT_EQ(add.index, -1);
    EXPECT_EQ(add.record.uu.id, static_cast<A_long>(i + 1));

    PF_ParamDef got = add.record;
    if (got.param_type == PF_Param_POPUP) {
      ASSERT_NE(got.u.pd.namesptr, nullptr);
      EXPECT_EQ(std::string(got.u.pd.namesptr), expected.labels);
      got.u.pd.namesptr = nullptr;
    }
    // Byte for byte: every field the table does not name is zero, the strings included.
    EXPECT_EQ(std::memcmp(&got, &expected.def, sizeof got), 0)
        << "as added:  " << minihost::Describe(add) << "\nregistered: " << host_.ParamTable();
  }
}

TEST_F(ParamsSetupTest, FirstRefusalEndsTheSetupWithTheHostsCode) {
  struct Case {
    int refused;  // 1-based position of the refused parameter
    PF_Err code;
  };
  const Case cases[] = {{1, PF_Err_OUT_OF_MEMORY}, {4, PF_Err_UNRECOGNIZED_PARAM_TYPE}, {7, -77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    minihost::Host host(module_.entry());
    host.OutData()->num_params = 41;
    host.Faults().RefuseAddParam(c.refused, c.code);

    EXPECT_EQ(host.ParamsSetup(), c.code);

    EXPECT_EQ(host.OutData()->num_params, 41);
    std::vector<A_long> ids;
    for (const Call& call : host.Log())
      if (call.kind == CallKind::kAddParam) ids.push_back(call.record.uu.id);
    std::vector<A_long> expected_ids;
    for (A_long id = 1; id <= c.refused; ++id) expected_ids.push_back(id);
    EXPECT_EQ(ids, expected_ids);
  }
}

}  // namespace
}  // namespace wispfield::testing
