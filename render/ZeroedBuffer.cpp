#include "render/ZeroedBuffer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace wispfield {

#if defined(_WIN32)

void* AllocateZeroed(std::size_t bytes) {
  // GMEM_FIXED (0) with GMEM_ZEROINIT: the handle is the pointer itself.
  return reinterpret_cast<void*>(GlobalAlloc(GMEM_ZEROINIT, bytes));
}

void FreeZeroed(void* block) {
  if (block != nullptr) GlobalFree(reinterpret_cast<HGLOBAL>(block));
}

#else

void* AllocateZeroed(std::size_t bytes) {
  // calloc(0) may hand back a unique pointer or null; ask for at least one byte so null
  // always means no memory.
  return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void FreeZeroed(void* block) { std::free(block); }

#endif

}  // namespace wispfield
