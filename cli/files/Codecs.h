// The formats decoded and encoded in this process.
#pragma once

#include "cli/files/ImageCodec.h"

namespace wispfield::cli {

extern const ImageCodec kPngCodec;

}  // namespace wispfield::cli
