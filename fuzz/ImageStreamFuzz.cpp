// The tool's reader of its image helper's stream on arbitrary bytes: a decoder taken
// over by a crafted file could write anything there. The reader gives a header or a
// reason; a header it accepts keeps the limits it promises, and writing it out again
// reads back the same. So for the helper's replies, which the tool reads the same way,
// and for the tool's requests, which the helper reads.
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

template <typename Record, typename Parser>
bool ParseWith(Parser parse, const uint8_t* data, size_t size, Record* record, std::string* error) {
  size_t at = 0;
  const ReadBytes read = [&](void* buffer, size_t want) -> long {
    const size_t n = want < size - at ? want : size - at;
    std::memcpy(buffer, data + at, n);
    at += n;
    return static_cast<long>(n);
  };
  return parse(read, record, error);
}

bool Parse(const uint8_t* data, size_t size, StreamHeader* header, std::string* error) {
  return ParseWith(ParseHeader, data, size, header, error);
}

// A reply or a request read from the bytes is refused with a reason in one line, or
// written again as the same bytes, which read back as the same.
template <typename Record, typename Parser, typename Serializer>
void RoundTrip(Parser parse, Serializer serialize, const uint8_t* data, size_t size) {
  Record record;
  std::string error;
  if (!ParseWith(parse, data, size, &record, &error)) {
    Require(!error.empty() && error.find('\n') == std::string::npos);
    return;
  }
  const std::string again = serialize(record);
  Record back;
  Require(ParseWith(parse, reinterpret_cast<const uint8_t*>(again.data()), again.size(), &back, &error));
  Require(serialize(back) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RoundTrip<Reply>(ParseReply, SerializeReply, data, size);
  RoundTrip<Request>(ParseRequest, SerializeRequest, data, size);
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
