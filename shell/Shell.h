// The commands the entry point hands on, one function each. Every one of them talks to
// the host only through the records of the call it serves and keeps nothing afterwards.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

struct RenderContext;

// Writes the about text into out_data->return_msg, followed by what the host had put there.
PF_Err About(PF_InData* in_data, PF_OutData* out_data);

// Declares the version word and the global flags, keeping the host's own flag bits.
PF_Err GlobalSetup(PF_OutData* out_data);

// Registers the seven parameters in index order; the first refusal ends it unchanged.
PF_Err ParamsSetup(PF_InData* in_data, PF_OutData* out_data);

// Renders one frame at the output's depth.
PF_Err RenderFrame(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[], PF_LayerDef* output);

// Enables "Angle Offset" and names the index-4 slider after the current type.
PF_Err UpdateParamsUI(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef* params[]);

// Shows the parameter at index enabled, from a copy of the host's record.
PF_Err EnableParamUI(RenderContext& context, PF_ParamIndex index);

}  // namespace wispfield
