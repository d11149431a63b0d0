// The module's one way in: dispatches each command and turns every exception raised
// underneath into the host error code the command returns.
#include <new>

#include "host/HostError.h"
#include "host/RenderContext.h"
#include "protocol/Protocol.h"
#include "protocol/WispfieldIdentity.h"
#include "protocol/WispfieldParams.h"
#include "shell/Shell.h"

namespace wispfield {

PF_Err GlobalSetup(PF_OutData* out_data) {
  out_data->my_version = identity::kVersionWord;
  // OR-ed, not assigned: bits the host set before the call are its own.
  out_data->out_flags2 |= static_cast<PF_OutFlags2>(identity::kGlobalOutFlags2);
  out_data->out_flags |= static_cast<PF_OutFlags>(identity::kGlobalOutFlags);
  return PF_Err_NONE;
}

PF_Err RenderFrame(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output) {
  // The context's suite cache gives back every suite it acquired when this frame ends,
  // also when a driver leaves it by an exception.
  RenderContext context(in_data, out_data, params, output);
  context.input_world = &params[Input]->u.ld;
  return DispatchRender(context);
}

}  // namespace wispfield

extern "C" WF_EXPORT PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                                      PF_ParamDef* params[], PF_LayerDef* output, void* /*extra*/) {
  using namespace wispfield;
  try {
    // Unsigned, so that a negative code falls among the unknown ones above 14.
    switch (static_cast<A_u_long>(cmd)) {
      case PF_Cmd_ABOUT:
        return About(in_data, out_data);
      case PF_Cmd_GLOBAL_SETUP:
        return GlobalSetup(out_data);
      case PF_Cmd_PARAMS_SETUP:
        return ParamsSetup(in_data, out_data);
      case PF_Cmd_RENDER:
        return RenderFrame(in_data, out_data, params, output);
      case PF_Cmd_USER_CHANGED_PARAM:
      case PF_Cmd_UPDATE_PARAMS_UI:
        return UpdateParamsUI(in_data, out_data, params);
      default:
        // The effect keeps no global, sequence or frame data, so the setup and setdown
        // commands it does not name have nothing to do.
        return PF_Err_NONE;
    }
  } catch (const std::bad_alloc&) {
    return PF_Err_OUT_OF_MEMORY;
  } catch (const HostError& error) {
    // The form in which the effect raises host error codes (RaiseHostError).
    return error.code;
  } catch (...) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
}
