// How the tool decodes PNG, for the tests that hold its two ways to each other.
#pragma once

#include <memory>
#include <string>

#include "cli/files/ImageCodec.h"

namespace wispfield::cli {

// kLibrary: libspng alone. kFast: the codec's own choice, where the file allows it
// (non-interlaced 8- or 16-bit grey, grey and alpha, RGB or RGBA without a transparency
// chunk): the chunks read and checked here, the image data inflated by ISA-L and the rows
// unfiltered here; anything unexpected hands the file to libspng from its first row.
enum class PngInflate { kLibrary, kFast };
std::unique_ptr<ImageDecoder> OpenPng(std::shared_ptr<const InputBytes> bytes, PngInflate inflate,
                                      std::string* reason);

// Whether a decoder from OpenPng has handed every row so far from the fast path.
bool PngRowsCameFast(const ImageDecoder& decoder);

}  // namespace wispfield::cli
