#include "render/RenderDrivers.h"

#include "host/RenderContext.h"

namespace wispfield {

// The pipeline is not written yet: every driver leaves the output as the host gave it.
PF_Err Render8(RenderContext&) { return PF_Err_NONE; }
PF_Err Render16(RenderContext&) { return PF_Err_NONE; }
PF_Err RenderFloat(RenderContext&) { return PF_Err_NONE; }

}  // namespace wispfield
