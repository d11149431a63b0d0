// The property-list reader on arbitrary bytes, taken both as a module file (PE, ELF or
// a bare list) and as a bare list. Either a list or an error text comes back, never a
// crash, a read out of bounds or a hang; a list that comes back describes only bytes
// that were there.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "piplreader/PiplReader.h"

namespace {

using namespace wispfield::pipl;

// What a decoded list promises about the bytes it came from.
void CheckList(const Pipl& pipl, std::size_t size) {
  if (pipl.size != size) __builtin_trap();
  // Each property's 16-byte head and its data lie after the 10-byte header, within the
  // list, in stored order.
  std::size_t end = 10;
  for (const Property& p : pipl.properties) {
    if (p.offset < end || p.offset > size || size - p.offset < 16 || p.data.size() > size - p.offset - 16)
      __builtin_trap();
    end = p.offset + 16 + p.data.size();
  }
  if (FormatPipl(pipl).empty()) __builtin_trap();
}

void Decode(std::span<const uint8_t> bytes) {
  std::string error;
  if (const auto pipl = DecodePipl(bytes, &error)) {
    CheckList(*pipl, bytes.size());
  } else if (error.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  Decode(bytes);

  std::string origin, error;
  if (const auto found = FindPiplInModule(bytes, &origin, &error)) {
    if (origin.empty()) __builtin_trap();
    Decode(*found);
  } else if (error.empty()) {
    __builtin_trap();
  }

  // The small decoders take any word.
  if (size >= 4) {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) word |= static_cast<uint32_t>(data[i]) << (8 * i);
    const EffectVersion v = DecodeEffectVersion(word);
    if (StageName(v.stage) == nullptr || FourCCText(word).size() < 4) __builtin_trap();
  }
  return 0;
}
