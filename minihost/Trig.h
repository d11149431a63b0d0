// The host's cosine and sine: one implementation of our own in portable double
// arithmetic, so that the native and the Windows builds answer bit for bit alike (their C
// runtimes differ in the last bit). Within about 1 ulp of the true value for every finite
// argument; NaN and infinities give NaN.
#pragma once

namespace minihost {

double Cos(double x);
double Sin(double x);

}  // namespace minihost
