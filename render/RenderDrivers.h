// The render drivers, one per output depth, all running the same pipeline.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

struct RenderContext;

PF_Err Render8(RenderContext& context);
PF_Err Render16(RenderContext& context);
PF_Err RenderFloat(RenderContext& context);

}  // namespace wispfield
