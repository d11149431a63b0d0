// Fuzz entry for the property-list reader: any bytes, taken as a module file, must yield
// a list or an error text, never a crash, a read out of bounds or a hang. Built with
// clang's libFuzzer when the compiler is clang (target resources_pipl_fuzz).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "resources/PiplReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string origin, error;
  const auto found = wispfield::pipl::FindPiplInModule(std::span<const uint8_t>(data, size), &origin, &error);
  if (!found) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const auto pipl = wispfield::pipl::DecodePipl(*found, &error);
  if (pipl)
    wispfield::pipl::FormatPipl(*pipl);
  else if (error.empty())
    __builtin_trap();
  return 0;
}
