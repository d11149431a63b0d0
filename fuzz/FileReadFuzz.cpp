// The tool's own image file readers (PNG, TIFF, OpenEXR) on any bytes: a header's
// dimensions, channel counts and types, and a file that ends anywhere must give an
// image or a reason, never a crash, a sanitizer report or an unbounded allocation.
// What reads is written again by the same format and must read back.
//
// The first byte picks the depth asked for, the threads reading and whether PNG is
// written in bands; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/files/CodecFiles.h"
#include "cli/files/ImageCodec.h"

namespace {

using namespace wispfield::cli;

// Images the fuzzer may allocate: the tool's own limits allow 16 GiB.
constexpr int64_t kMostPixels = int64_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t choice = data[0];
  std::shared_ptr<const InputBytes> input = MemoryInputBytes(std::vector<uint8_t>(data + 1, data + size));
  uint8_t magic[16] = {};
  const ImageCodec* codec = CodecOfContent(magic, input->Read(magic, sizeof magic, 0));
  if (!codec) return 0;
  std::string reason;
  {
    std::unique_ptr<ImageDecoder> decoder = codec->Open(input, &reason);
    if (!decoder) return 0;
    const FileHeader& header = decoder->Header();
    if (int64_t{header.data.width} * header.data.height > kMostPixels || header.channels.size() > 64)
      return 0;
  }
  const std::optional<Depth> depths[] = {std::nullopt, Depth::k8, Depth::k16, Depth::k32};
  std::shared_ptr<const SourceFile> source;
  auto image =
      ReadWithCodec(*codec, input, depths[choice % 4], 1 + (choice >> 2) % 3, nullptr, &source, &reason);
  if (!image) return 0;  // refused with a reason, or a variant left to the general image library
  auto header = OutputHeader(*codec, *image, source.get(), 0, &reason);
  if (!header) return 0;
  MemoryOutputBytes out;
  // PNG is written in bands (on one thread or three), or by the library at the
  // compression that asks for every filter.
  const EncodeOptions options{(choice & 0x20) ? 6 : -1, (choice & 0x10) ? 3 : 0};
  if (!EncodeWithCodec(*codec, *image, *header, source.get(), options, &out, &reason)) return 0;
  std::shared_ptr<const SourceFile> again;
  auto back = ReadWithCodec(*codec, MemoryInputBytes(std::move(out.Bytes())), image->GetDepth(), 1, nullptr,
                            &again, &reason);
  // What the tool writes, it reads.
  if (!back || !(*back == *image)) __builtin_trap();
  return 0;
}
