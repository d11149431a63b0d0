// The render context's one step that looks up the floors: it hands the command to the
// driver of the output's depth. It sees the drivers through their header alone, so this
// file is the only place where host services know that render/ exists.
#include "host/RenderContext.h"
#include "render/RenderDrivers.h"

namespace wispfield {

PF_Err DispatchRender(RenderContext& context) {
  switch (QueryPixelFormat(context)) {
    case PF_PixelFormat_ARGB128:
      return RenderFloat(context);
    case PF_PixelFormat_ARGB64:
      return Render16(context);
    case PF_PixelFormat_ARGB32:
      return Render8(context);
    default:
      return PF_Err_BAD_CALLBACK_PARAM;
  }
}

}  // namespace wispfield
