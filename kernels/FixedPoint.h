// Conversions of real numbers to counts and 16.16 points, and point arithmetic, defined
// for every input so that both builds of the module give the same bits.
#pragma once

#include <cstdint>

#include "protocol/Protocol.h"

namespace wispfield {

// Truncates toward zero into a signed 32-bit integer. A value that is not a number or
// lies outside the 32-bit range gives 0x80000000, which is what the 64-bit Windows
// truncating conversion gives; in C++ such a conversion would be undefined.
inline A_long TruncateToInt32(double v) {
  if (!(v > -2147483649.0 && v < 2147483648.0)) return INT32_MIN;
  return static_cast<A_long>(v);
}

// 16.16 additions wrap as 32-bit integers, as the host's own arithmetic does.
inline PF_Fixed WrapAdd(PF_Fixed a, PF_Fixed b) {
  return static_cast<PF_Fixed>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// a - b, wrapping like WrapAdd.
inline A_long WrapSub(A_long a, A_long b) {
  return static_cast<A_long>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// x << 16 in 32-bit arithmetic, wrapping like the host's shift.
inline PF_Fixed IntToFixed(A_long v) { return static_cast<PF_Fixed>(static_cast<uint32_t>(v) << 16); }

// Signed 32-bit product that wraps instead of overflowing.
inline A_long WrapMul(A_long a, A_long b) {
  return static_cast<A_long>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace wispfield
