// The ANSI block of the utility callbacks, also the "PF ANSI Suite" table.
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "minihost/Internal.h"
#include "minihost/Trig.h"

namespace minihost {

namespace {

double Atan(double x) { return std::atan(x); }
double Atan2(double y, double x) { return std::atan2(y, x); }
double Ceil(double x) { return std::ceil(x); }
double Exp(double x) { return std::exp(x); }
double Fabs(double x) { return std::fabs(x); }
double Floor(double x) { return std::floor(x); }
double Fmod(double x, double y) { return std::fmod(x, y); }
double Hypot(double x, double y) { return std::hypot(x, y); }
double Log(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Pow(double x, double y) { return std::pow(x, y); }
// Correctly rounded on every runtime, so both builds agree without one of our own.
double Sqrt(double x) { return std::sqrt(x); }
double Tan(double x) { return std::tan(x); }

// Logs a string function called in a command (not from a pixel function).
void LogText(CallKind kind, const char* text) {
  if (detail::t_in_pixel_function) return;
  Host::Impl* host = detail::CurrentHost();
  if (!host) return;
  Call call;
  call.kind = kind;
  call.name = text ? text : "";
  LoggedCall(host, std::move(call)).Answer(PF_Err_NONE);
}

int Sprintf(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The caller's buffer size is not known (the protocol's sprintf is unbounded); the bound
  // only keeps the formatting within what an int result can count.
  const int written = std::vsnprintf(buffer, static_cast<std::size_t>(INT_MAX), format, args);
  va_end(args);
  LogText(CallKind::kSprintf, written >= 0 ? buffer : nullptr);
  return written;
}

char* Strcpy(char* dest, const char* src) {
  char* result = std::strcpy(dest, src);
  LogText(CallKind::kStrcpy, src);
  return result;
}

}  // namespace

PF_ANSICallbacks detail::AnsiCallbacks() {
  PF_ANSICallbacks ansi{};
  ansi.atan = Atan;
  ansi.atan2 = Atan2;
  ansi.ceil = Ceil;
  ansi.cos = Cos;
  ansi.exp = Exp;
  ansi.fabs = Fabs;
  ansi.floor = Floor;
  ansi.fmod = Fmod;
  ansi.hypot = Hypot;
  ansi.log = Log;
  ansi.log10 = Log10;
  ansi.pow = Pow;
  ansi.sin = Sin;
  ansi.sqrt = Sqrt;
  ansi.tan = Tan;
  ansi.sprintf = Sprintf;
  ansi.strcpy = Strcpy;
  return ansi;
}

}  // namespace minihost
