#include "render/MapSoftener.h"

#include <algorithm>
#include <cstddef>

#include "kernels/FixedPoint.h"
#include "render/ZeroedBuffer.h"

namespace wispfield {

namespace {

constexpr double kLargestRadius = 1000.0;

// Where the lines of one pass lie in the map: rows (one row per line, neighbouring
// floats along it) or columns (one column per line, a row's pitch between values).
struct LineLayout {
  char* first;                // value 0 of line 0
  std::ptrdiff_t line_step;   // bytes from one line to the next
  std::ptrdiff_t value_step;  // bytes from one value of a line to the next
  A_long lines;
  A_long length;
};

float& ValueAt(const LineLayout& layout, A_long line, A_long index) {
  return *reinterpret_cast<float*>(layout.first + line * layout.line_step + index * layout.value_step);
}

// Rows and columns run the same pass; only the layout differs.
bool SoftenLines(double radius, const PF_EffectWorld& map, const LineLayout& layout) {
  if (radius > kLargestRadius) {
    radius = kLargestRadius;
  } else if (!(radius > 0.0)) {
    // Also a NaN radius (from a degenerate pixel aspect ratio): it would otherwise
    // truncate to a negative tap count.
    return true;
  }

  const A_long m = TruncateToInt32(radius) + 1;
  const float single_radius = static_cast<float>(radius);
  // Sized from the single-precision radius, not from m: rounding can add one entry.
  const std::size_t table_size = static_cast<std::size_t>(SoftKernelLastIndex(single_radius)) + 1;
  ZeroedFloats weights(table_size);
  ZeroedFloats tail_sums(table_size);
  if (weights.data() == nullptr || tail_sums.data() == nullptr) return true;

  BuildSoftKernel(weights.data(), tail_sums.data(), single_radius);

  const std::size_t line_size =
      static_cast<std::size_t>(std::max<A_long>(std::max<A_long>(map.width, map.height), 0)) + 2;
  ZeroedFloats line(line_size);
  if (line.data() == nullptr) return true;

  // Each line is copied out first so the results can be written straight back.
  for (A_long l = 0; l < layout.lines; ++l) {
    for (A_long i = 0; i < layout.length; ++i) line.data()[i] = ValueAt(layout, l, i);
    for (A_long i = 0; i < layout.length; ++i) {
      ValueAt(layout, l, i) =
          SoftenSample(i, layout.length, line.data(), weights.data(), tail_sums.data(), m);
    }
  }
  return false;
}

}  // namespace

bool SoftenMap(double horizontal_radius, double vertical_radius, PF_EffectWorld& map) {
  // Both passes always run, even when the first could not.
  const bool rows_skipped = SoftenRows(horizontal_radius, map);
  const bool columns_skipped = SoftenColumns(vertical_radius, map);
  return rows_skipped || columns_skipped;
}

bool SoftenRows(double radius, PF_EffectWorld& map) {
  const LineLayout rows{static_cast<char*>(map.data), map.rowbytes, sizeof(float), map.height, map.width};
  return SoftenLines(radius, map, rows);
}

bool SoftenColumns(double radius, PF_EffectWorld& map) {
  const std::ptrdiff_t floats_per_row = map.rowbytes >> 2;
  const LineLayout columns{static_cast<char*>(map.data), sizeof(float),
                           floats_per_row * static_cast<std::ptrdiff_t>(sizeof(float)), map.width,
                           map.height};
  return SoftenLines(radius, map, columns);
}

A_long SoftKernelLastIndex(float radius) { return TruncateToInt32(radius + 1.0f) + 1; }

void BuildSoftKernel(float* weights, float* tail_sums, float radius) {
  const float r1 = radius + 1.0f;
  const A_long last = SoftKernelLastIndex(radius);
  const float inv = 1.0f / r1;

  weights[0] = 1.0f;
  // The centre counts half here because the side taps are counted once for two sides.
  float sum = 0.5f;
  for (A_long i = 1; i <= last; ++i) {
    weights[i] = Smoothstep((r1 - static_cast<float>(i)) * inv);
    sum = sum + weights[i];
  }
  const float f = 0.5f / sum;
  for (A_long i = 0; i <= last; ++i) weights[i] = weights[i] * f;

  float acc = 0.0f;
  for (A_long k = last; k >= 1; --k) {
    acc = acc + weights[k];
    tail_sums[k] = acc;
  }
}

float Smoothstep(float t) {
  if (t <= 0.0f) return 0.0f;
  if (t >= 1.0f) return 1.0f;
  return (3.0f - t * 2.0f) * (t * t);
}

float SoftenSample(A_long j, A_long n, const float* line, const float* weights, const float* tail_sums,
                   A_long m) {
  float acc = line[j] * weights[0];

  A_long cursor = j == 0 ? j : j - 1;
  for (A_long k = 1; k <= m; ++k) {
    if (cursor == 0) {
      acc = acc + tail_sums[k] * line[0];
      break;
    }
    acc = acc + weights[k] * line[cursor];
    --cursor;
  }

  const A_long last = n - 1;
  cursor = j == last ? j : j + 1;
  for (A_long k = 1; k <= m; ++k) {
    if (cursor == last) {
      acc = acc + tail_sums[k] * line[last];
      break;
    }
    acc = acc + weights[k] * line[cursor];
    ++cursor;
  }
  return acc;
}

}  // namespace wispfield
