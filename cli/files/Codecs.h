// The formats decoded and encoded in this process.
#pragma once

#include "cli/files/ImageCodec.h"

namespace wispfield::cli {

extern const ImageCodec kPngCodec;
extern const ImageCodec kTiffCodec;
extern const ImageCodec kExrCodec;

}  // namespace wispfield::cli
