// The tool's reader of its image helper's stream on arbitrary bytes: a decoder taken
// over by a crafted file could write anything there. The reader gives a header or a
// reason; a header it accepts keeps the limits it promises, and writing it out again
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "cli/imageio/Stream.h"

namespace {

using namespace wispfield::imageio;

void Require(bool promise) {
  if (!promise) __builtin_trap();
}

bool Parse(const uint8_t* data, size_t size, StreamHeader* header, std::string* error) {
  size_t at = 0;
  const ReadBytes read = [&](void* buffer, size_t want) -> long {
    const size_t n = want < size - at ? want : size - at;
    std::memcpy(buffer, data + at, n);
    at += n;
    return static_cast<long>(n);
  };
  return ParseHeader(read, header, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamHeader header;
  std::string error;
  if (!Parse(data, size, &header, &error)) {
    Require(!error.empty() && error.find('\n') == std::string::npos);
    return 0;
  }
  Require(header.width >= 1 && header.width <= kMaxStreamSide);
  Require(header.height >= 1 && header.height <= kMaxStreamSide);
  Require(int64_t{header.width} * header.height <= kMaxStreamPixels);
  Require(header.channels >= 1 && header.channels <= kMaxStreamChannels);
  Require(header.channel_names.empty() ||
          header.channel_names.size() == static_cast<size_t>(header.channels));
  Require(header.alpha_channel >= -1 && header.alpha_channel < header.channels);
  Require(header.z_channel >= -1 && header.z_channel < header.channels);
  const std::string again = SerializeHeader(header);
  StreamHeader back;
  Require(Parse(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &back, &error));
  Require(SerializeHeader(back) == again);
  return 0;
}
