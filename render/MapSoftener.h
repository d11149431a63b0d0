// Softens the PropertyMap in place so that streak directions follow the broad shapes of
// the map layer rather than its pixel noise: a separable blur, a horizontal pass over
// every row and then a vertical pass over every column, each a normalised
// smoothstep-shaped kernel whose taps beyond an edge read the edge value.
#pragma once

#include "protocol/Protocol.h"

namespace wispfield {

// Radii are in map pixels. Radii above 1000 act as 1000; a radius that is not above 0
// (NaN included) leaves that direction alone. Returns true when either pass did not
// run (no radius, or no working memory).
bool SoftenMap(double horizontal_radius, double vertical_radius, PF_EffectWorld& map);

// One direction. false when the pass ran, true when it left the map as it was.
bool SoftenRows(double radius, PF_EffectWorld& map);
bool SoftenColumns(double radius, PF_EffectWorld& map);

// The index E of the last kernel entry for the radius r rounded to single precision:
// the integer part of r + 1, plus 1. The tables BuildSoftKernel fills hold E + 1
// floats. E is usually trunc(r) + 2, but one more when rounding r to single precision
// carries r + 1 up to the next integer.
A_long SoftKernelLastIndex(float radius);

// weights[0] is the centre tap, weights[i] the tap at distance i on either side,
// scaled so the centre plus both sides sum to 1; tail_sums[k] = weights[k] + ... +
// weights[E] (tail_sums[0] is left alone). Both tables hold
// SoftKernelLastIndex(radius) + 1 floats.
void BuildSoftKernel(float* weights, float* tail_sums, float radius);

// 0 at or below 0, 1 at or above 1, (3 - 2t) t^2 between.
float Smoothstep(float t);

// The filtered value at index j of a line of n values, reading m taps on each side.
// Taps on or beyond an end all read the end value, folded into one product with their
// tail sum.
float SoftenSample(A_long j, A_long n, const float* line, const float* weights, const float* tail_sums,
                   A_long m);

}  // namespace wispfield
