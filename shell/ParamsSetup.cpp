// Registration of the seven parameters, in the order of their indices. Each block below
// is one row of the parameter table: the record starts cleared, so every field a block
// does not set reaches the host as zero.
#include <cstring>

#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"
#include "shell/Shell.h"

namespace wispfield {

namespace {

constexpr PF_Fixed Fixed(A_long whole) { return static_cast<PF_Fixed>(static_cast<A_u_long>(whole) << 16); }

// The popups' labels, joined by "|" in the order of their 1-based values.
constexpr char kTypeLabels[] = "Natural|Constant Length|Perpendicular|Direction Center|Direction Fading";
constexpr char kPropertyLabels[] = "Red|Green|Blue|Alpha|Luminance|Lightness|Hue|Saturation";

// Clears the one record the registration reuses and writes the parameter's name.
void BeginParam(PF_InData* in_data, PF_ParamDef& def, const char* name) {
  std::memset(&def, 0, sizeof def);
  in_data->utils->ansi.strcpy(def.name, name);
}

// Appends the parameter after those already registered.
PF_Err AddParam(PF_InData* in_data, PF_ParamDef& def) {
  return in_data->inter.add_param(in_data->effect_ref, -1, &def);
}

}  // namespace

PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data) {
  PF_ParamDef def;

  BeginParam(in_data, def, "Type");
  def.uu.id = Type;
  def.param_type = PF_Param_POPUP;
  // Supervised, so that a change of type renames the index-4 slider; not keyframable.
  def.flags = PF_ParamFlag_SUPERVISE | PF_ParamFlag_CANNOT_TIME_VARY;
  def.u.pd.value = static_cast<A_long>(BlurType::Natural);
  def.u.pd.num_choices = 5;
  def.u.pd.dephault = static_cast<A_short>(BlurType::Natural);
  def.u.pd.namesptr = kTypeLabels;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Amount");
  def.uu.id = Amount;
  def.param_type = PF_Param_FIX_SLIDER;
  def.flags = 0;
  def.u.fs_d.valid_min = Fixed(-500);
  def.u.fs_d.valid_max = Fixed(500);
  def.u.fs_d.slider_min = Fixed(-100);
  def.u.fs_d.slider_max = Fixed(100);
  def.u.fs_d.value = Fixed(0);
  def.u.fs_d.dephault = Fixed(0);
  def.u.fs_d.precision = 1;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Angle Offset");
  def.uu.id = AngleOffset;
  def.param_type = PF_Param_ANGLE;
  // Registered greyed out; the first UI update enables it.
  def.ui_flags = PF_PUI_DISABLED;
  def.flags = PF_ParamFlag_COLLAPSE_TWIRLY;
  def.u.ad.value = Fixed(0);
  def.u.ad.dephault = Fixed(0);
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Ridge Smoothness");
  def.uu.id = RidgeSmoothness;
  def.param_type = PF_Param_FIX_SLIDER;
  def.flags = PF_ParamFlag_COLLAPSE_TWIRLY;
  def.u.fs_d.valid_min = Fixed(0);
  def.u.fs_d.valid_max = Fixed(100);
  def.u.fs_d.slider_min = Fixed(0);
  def.u.fs_d.slider_max = Fixed(10);
  def.u.fs_d.value = Fixed(1);
  def.u.fs_d.dephault = Fixed(1);
  def.u.fs_d.precision = 2;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Vector Map");
  def.uu.id = VectorMap;
  def.param_type = PF_Param_LAYER;
  def.flags = 0;
  // No layer chosen when the effect is applied: the layer itself serves as the map.
  def.u.ld.dephault = PF_LayerDefault_NONE;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Property");
  def.uu.id = Property;
  def.param_type = PF_Param_POPUP;
  def.flags = 0;
  def.u.pd.value = static_cast<A_long>(MapProperty::Lightness);
  def.u.pd.num_choices = 8;
  def.u.pd.dephault = static_cast<A_short>(MapProperty::Lightness);
  def.u.pd.namesptr = kPropertyLabels;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  BeginParam(in_data, def, "Map Softness");
  def.uu.id = MapSoftness;
  def.param_type = PF_Param_FIX_SLIDER;
  def.flags = 0;
  def.u.fs_d.valid_min = Fixed(0);
  def.u.fs_d.valid_max = Fixed(500);
  // The slider starts at 4 although 0 may be typed: below 4 the softening barely shows.
  def.u.fs_d.slider_min = Fixed(4);
  def.u.fs_d.slider_max = Fixed(50);
  def.u.fs_d.value = Fixed(15);
  def.u.fs_d.dephault = Fixed(15);
  def.u.fs_d.precision = 1;
  if (const PF_Err err = AddParam(in_data, def)) return err;

  out_data->num_params = ParamCount;
  return PF_Err_NONE;
}

}  // namespace wispfield
