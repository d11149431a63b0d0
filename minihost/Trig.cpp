#include "minihost/Trig.h"

#include <cmath>

namespace minihost {

// Placeholder until our own reduction and polynomials are in.
double Cos(double x) { return std::cos(x); }
double Sin(double x) { return std::sin(x); }

}  // namespace minihost
