// Zero-filled working memory for the map softening, taken from the system allocator
// and held by a scoped owner so every path gives it back.
#pragma once

#include <cstddef>

namespace wispfield {

// Null when the system has no memory to give; FreeZeroed(nullptr) does nothing.
// On Windows these are GlobalAlloc(GMEM_ZEROINIT) and GlobalFree, elsewhere calloc
// and free.
void* AllocateZeroed(std::size_t bytes);
void FreeZeroed(void* block);

// count floats, all 0, owned until the object ends; data() is null when the
// allocation failed.
class ZeroedFloats {
 public:
  explicit ZeroedFloats(std::size_t count)
      : data_(static_cast<float*>(AllocateZeroed(count * sizeof(float)))) {}
  ~ZeroedFloats() { FreeZeroed(data_); }
  ZeroedFloats(const ZeroedFloats&) = delete;
  ZeroedFloats& operator=(const ZeroedFloats&) = delete;

  float* data() const { return data_; }

 private:
  float* data_;
};

}  // namespace wispfield
