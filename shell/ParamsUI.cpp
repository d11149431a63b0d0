// The parameter UI updates: "Angle Offset" is enabled, and the index-4 slider is named
// for what it means under the current type.
#include "host/RenderContext.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldParams.h"
#include "shell/Shell.h"

namespace wispfield {

namespace {

// Hosts before 12.11 do not take a renamed parameter through the UI update.
bool HostRenamesParams(const PF_SpecVersion& version) {
  return version.major > 12 || (version.major == 12 && version.minor >= 11);
}

// The direction types turn the slider into a count of turns; every other value,
// including ones outside the popup's range, keeps the slider's first meaning.
const char* RidgeSmoothnessName(A_long type) {
  const bool direction = type == static_cast<A_long>(BlurType::DirectionCenter) ||
                         type == static_cast<A_long>(BlurType::DirectionFading);
  return direction ? "Revolutions" : "Ridge Smoothness";
}

}  // namespace

PF_Err EnableParamUI(RenderContext& context, PF_ParamIndex index) {
  // The host's record stays as the host gave it; only the copy it is shown is enabled.
  PF_ParamDef def = *context.params[index];
  def.ui_flags &= ~PF_PUI_DISABLED;
  return context.suites.ParamUtilsSuite()->PF_UpdateParamUI(context.in_data->effect_ref, index, &def);
}

PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]) {
  RenderContext context(in_data, out_data, params, nullptr);
  const A_long type = params[Type]->u.pd.value;

  // A host that will not enable the angle can still rename the slider.
  static_cast<void>(EnableParamUI(context, AngleOffset));

  if (!HostRenamesParams(in_data->version)) return PF_Err_NONE;

  PF_ParamDef* slider = params[RidgeSmoothness];
  context.suites.AnsiSuite()->strcpy(slider->name, RidgeSmoothnessName(type));
  return context.suites.ParamUtilsSuite()->PF_UpdateParamUI(in_data->effect_ref, RidgeSmoothness, slider);
}

}  // namespace wispfield
