// Reading the PropertyMap: one 32-bit float per pixel, rows `rowbytes` apart.
#pragma once

#include <cstddef>

#include "kernels/KernelParams.h"
#include "protocol/Protocol.h"

namespace wispfield {

// The map value at column x of row y; row offsets are formed in pointer width so that
// tall maps with wide rows cannot overflow a 32-bit product.
inline const float* MapAt(const KernelParams& params, A_long x, A_long y) {
  const char* row = static_cast<const char*>(params.map->data) +
                    static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(params.map->rowbytes);
  return reinterpret_cast<const float*>(row) + x;
}

}  // namespace wispfield
