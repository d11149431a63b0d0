#include "render/MapSoftener.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kernels/FixedPoint.h"
#include "render/ZeroedBuffer.h"

namespace wispfield {

namespace {

constexpr double kLargestRadius = 1000.0;

// Four neighbouring outputs side by side. Each lane does a single output's operations in
// that output's order, each rounded once to single precision (nothing is contracted into
// a fused multiply-add), so a lane's result is the scalar sample's to the bit; the
// vectors only run several independent outputs at once.
#if defined(__GNUC__)
typedef float Lanes __attribute__((vector_size(16)));
inline Lanes Load(const float* p) {
  Lanes v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }
inline Lanes Broadcast(float w) { return Lanes{w, w, w, w}; }
#else
struct Lanes {
  float v[4];
  friend Lanes operator*(Lanes a, Lanes b) {
    for (int i = 0; i < 4; ++i) a.v[i] = a.v[i] * b.v[i];
    return a;
  }
  friend Lanes operator+(Lanes a, Lanes b) {
    for (int i = 0; i < 4; ++i) a.v[i] = a.v[i] + b.v[i];
    return a;
  }
};
inline Lanes Load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void Store(float* p, Lanes v) { std::memcpy(p, &v, sizeof v); }
inline Lanes Broadcast(float w) { return Lanes{{w, w, w, w}}; }
#endif
constexpr A_long kLanes = 4;

// The loops over a block's vectors unrolled, so that its sums stay in registers.
#if defined(__clang__)
#define WISPFIELD_UNROLL _Pragma("unroll")
#elif defined(__GNUC__)
#define WISPFIELD_UNROLL _Pragma("GCC unroll 16")
#else
#define WISPFIELD_UNROLL
#endif

// The widest block: 8 vectors, 32 outputs, enough independent sums to keep the adders
// busy while staying within the 16 vector registers of x86-64.
constexpr int kWideVectors = 8;
constexpr A_long kWide = kWideVectors * kLanes;

// 4V outputs whose taps all lie inside the line: value d of the line beside output
// i's centre is at centre[d * step + i]. No tap reaches an end, so each output adds its
// centre, then its m left taps nearest first, then its m right taps.
template <int V>
inline void SumInterior(const float* centre, std::ptrdiff_t step, const float* weights, A_long m,
                        float* out) {
  Lanes acc[V];
  const Lanes w0 = Broadcast(weights[0]);
  WISPFIELD_UNROLL
  for (int v = 0; v < V; ++v) acc[v] = Load(centre + v * kLanes) * w0;
  const float* left = centre;
  for (A_long k = 1; k <= m; ++k) {
    left -= step;
    const Lanes w = Broadcast(weights[k]);
    WISPFIELD_UNROLL
    for (int v = 0; v < V; ++v) acc[v] = acc[v] + Load(left + v * kLanes) * w;
  }
  const float* right = centre;
  for (A_long k = 1; k <= m; ++k) {
    right += step;
    const Lanes w = Broadcast(weights[k]);
    WISPFIELD_UNROLL
    for (int v = 0; v < V; ++v) acc[v] = acc[v] + Load(right + v * kLanes) * w;
  }
  WISPFIELD_UNROLL
  for (int v = 0; v < V; ++v) Store(out + v * kLanes, acc[v]);
}

// 4V neighbouring lines at once, every lane at the same index j of its own line, by the
// sample's own rule: value i of the lines is at first[i * step + lane]. The cursors are
// the same for every lane, so this is SoftenSample lane by lane.
template <int V>
inline void SumLines(const float* first, std::ptrdiff_t step, A_long j, A_long n, const float* weights,
                     const float* tail_sums, A_long m, float* out) {
  auto at = [&](A_long i, int v) { return Load(first + i * step + v * kLanes); };
  Lanes acc[V];
  const Lanes w0 = Broadcast(weights[0]);
  WISPFIELD_UNROLL
  for (int v = 0; v < V; ++v) acc[v] = at(j, v) * w0;

  A_long cursor = j == 0 ? j : j - 1;
  for (A_long k = 1; k <= m; ++k) {
    if (cursor == 0) {
      const Lanes t = Broadcast(tail_sums[k]);
      WISPFIELD_UNROLL
      for (int v = 0; v < V; ++v) acc[v] = acc[v] + t * at(0, v);
      break;
    }
    const Lanes w = Broadcast(weights[k]);
    WISPFIELD_UNROLL
    for (int v = 0; v < V; ++v) acc[v] = acc[v] + w * at(cursor, v);
    --cursor;
  }

  const A_long last = n - 1;
  cursor = j == last ? j : j + 1;
  for (A_long k = 1; k <= m; ++k) {
    if (cursor == last) {
      const Lanes t = Broadcast(tail_sums[k]);
      WISPFIELD_UNROLL
      for (int v = 0; v < V; ++v) acc[v] = acc[v] + t * at(last, v);
      break;
    }
    const Lanes w = Broadcast(weights[k]);
    WISPFIELD_UNROLL
    for (int v = 0; v < V; ++v) acc[v] = acc[v] + w * at(cursor, v);
    ++cursor;
  }
  WISPFIELD_UNROLL
  for (int v = 0; v < V; ++v) Store(out + v * kLanes, acc[v]);
}

// The pass's radius after its limits, or false when there is no pass to run (also for a
// NaN radius, from a degenerate pixel aspect ratio, which would otherwise truncate to a
// negative tap count).
bool LimitRadius(double& radius) {
  if (radius > kLargestRadius) {
    radius = kLargestRadius;
  } else if (!(radius > 0.0)) {
    return false;
  }
  return true;
}

std::size_t TableSize(double radius) {
  // Sized from the single-precision radius, not from m: rounding can add one entry.
  return static_cast<std::size_t>(SoftKernelLastIndex(static_cast<float>(radius))) + 1;
}

// One pass's kernel for a radius within the limits: its tap count m, weights and tail
// sums, held for the pass. Not Ready() when the system had no memory for the tables.
struct PassKernel {
  explicit PassKernel(double radius)
      : m(TruncateToInt32(radius) + 1), weights(TableSize(radius)), tail_sums(TableSize(radius)) {
    if (Ready()) BuildSoftKernel(weights.data(), tail_sums.data(), static_cast<float>(radius));
  }
  bool Ready() const { return weights.data() != nullptr && tail_sums.data() != nullptr; }

  const A_long m;
  ZeroedFloats weights;
  ZeroedFloats tail_sums;
};

std::size_t LineSize(const PF_EffectWorld& map) {
  return static_cast<std::size_t>(std::max<A_long>(std::max<A_long>(map.width, map.height), 0)) + 2;
}

float* RowAt(const PF_EffectWorld& map, A_long y) {
  return reinterpret_cast<float*>(static_cast<char*>(map.data) +
                                  static_cast<std::ptrdiff_t>(y) * map.rowbytes);
}

// One row, copied out first so the results can be written straight back. The outputs
// whose taps stay inside the row go 32 (then 4) at a time; those within m of an end
// take the sample's edge rule one by one.
void SoftenRow(float* row, float* line, A_long n, const float* weights, const float* tail_sums, A_long m) {
  std::memcpy(line, row, static_cast<std::size_t>(n) * sizeof(float));
  // Interior: the left cursor does not reach value 0 (j - m >= 1), nor the right one
  // value n - 1 (j + m <= n - 2).
  const A_long begin = std::min<A_long>(m + 1, n);
  const A_long end = std::max<A_long>(begin, n - 1 - m);
  A_long j = 0;
  for (; j < begin; ++j) row[j] = SoftenSample(j, n, line, weights, tail_sums, m);
  for (; j + kWide <= end; j += kWide) SumInterior<kWideVectors>(line + j, 1, weights, m, row + j);
  for (; j + kLanes <= end; j += kLanes) SumInterior<1>(line + j, 1, weights, m, row + j);
  for (; j < n; ++j) row[j] = SoftenSample(j, n, line, weights, tail_sums, m);
}

// 4V neighbouring columns from column x: copied into a strip of height rows of 4V
// floats each, then each row of the strip written back as one block.
// column is value 0 of the strip's first column; pitch floats lie between rows.
template <int V>
void SoftenColumnStrip(float* column, std::ptrdiff_t pitch, A_long n, float* strip, const float* weights,
                       const float* tail_sums, A_long m) {
  constexpr A_long width = V * kLanes;
  for (A_long y = 0; y < n; ++y) std::memcpy(strip + y * width, column + y * pitch, sizeof(float) * width);
  const A_long begin = std::min<A_long>(m + 1, n);
  const A_long end = std::max<A_long>(begin, n - 1 - m);
  A_long y = 0;
  for (; y < begin; ++y) SumLines<V>(strip, width, y, n, weights, tail_sums, m, column + y * pitch);
  for (; y < end; ++y) SumInterior<V>(strip + y * width, width, weights, m, column + y * pitch);
  for (; y < n; ++y) SumLines<V>(strip, width, y, n, weights, tail_sums, m, column + y * pitch);
}

}  // namespace

bool SoftenMap(double horizontal_radius, double vertical_radius, PF_EffectWorld& map) {
  // Both passes always run, even when the first could not.
  const bool rows_skipped = SoftenRows(horizontal_radius, map);
  const bool columns_skipped = SoftenColumns(vertical_radius, map);
  return rows_skipped || columns_skipped;
}

bool SoftenRows(double radius, PF_EffectWorld& map) {
  if (!LimitRadius(radius)) return true;
  const PassKernel kernel(radius);
  if (!kernel.Ready()) return true;
  ZeroedFloats line(LineSize(map));
  if (line.data() == nullptr) return true;

  const float* w = kernel.weights.data();
  const float* t = kernel.tail_sums.data();
  for (A_long y = 0; y < map.height; ++y) SoftenRow(RowAt(map, y), line.data(), map.width, w, t, kernel.m);
  return false;
}

bool SoftenColumns(double radius, PF_EffectWorld& map) {
  if (!LimitRadius(radius)) return true;
  const PassKernel kernel(radius);
  if (!kernel.Ready()) return true;
  // Columns side by side are independent lines: they go through the strip 32 (then 4) at
  // a time, every value of the strip by the sample's rule; the last few one by one
  // through the line buffer.
  const std::size_t height = static_cast<std::size_t>(std::max<A_long>(map.height, 0));
  ZeroedFloats strip((height + 2) * static_cast<std::size_t>(kWide));
  ZeroedFloats line(LineSize(map));
  if (strip.data() == nullptr || line.data() == nullptr) return true;

  const float* w = kernel.weights.data();
  const float* t = kernel.tail_sums.data();
  const A_long m = kernel.m;
  const std::ptrdiff_t floats_per_row = map.rowbytes >> 2;
  float* column = static_cast<float*>(map.data);
  const A_long n = map.height;
  A_long x = 0;
  for (; x + kWide <= map.width; x += kWide)
    SoftenColumnStrip<kWideVectors>(column + x, floats_per_row, n, strip.data(), w, t, m);
  for (; x + kLanes <= map.width; x += kLanes)
    SoftenColumnStrip<1>(column + x, floats_per_row, n, strip.data(), w, t, m);
  for (; x < map.width; ++x) {
    float* line_data = line.data();
    for (A_long y = 0; y < map.height; ++y) line_data[y] = column[y * floats_per_row + x];
    for (A_long y = 0; y < map.height; ++y)
      column[y * floats_per_row + x] = SoftenSample(y, map.height, line_data, w, t, m);
  }
  return false;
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
