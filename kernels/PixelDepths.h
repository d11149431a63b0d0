// The host's three pixel depths, listed once. Every per-pixel family is instantiated for
// each of them by handing a one-argument macro to WISPFIELD_FOR_EACH_PIXEL, so a depth
// added or removed here reaches every declaration and every instantiation together.
#pragma once

#include "protocol/Protocol.h"

#define WISPFIELD_FOR_EACH_PIXEL(X) \
  X(PF_Pixel8)                      \
  X(PF_Pixel16)                     \
  X(PF_PixelFloat)
