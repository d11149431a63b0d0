// The tool's own image file readers (PNG, TIFF, OpenEXR) on any bytes: a header's
// dimensions, channel counts and types, and a file that ends anywhere must give an
// image or a reason, never a crash, a sanitizer report or an unbounded allocation.
// What reads is written again by the same format and must read back.
//
// The first byte picks the depth asked for, the threads reading and whether PNG is
// written in bands; the rest is the file. A PNG is also read both ways, the fast path
// against libspng alone, which must agree.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/files/CodecFiles.h"
#include "cli/files/Codecs.h"
#include "cli/files/ImageCodec.h"
#include "cli/files/PngDecoding.h"

namespace {

using namespace wispfield::cli;

// Images the fuzzer may allocate: the tool's own limits allow 16 GiB.
constexpr int64_t kMostPixels = int64_t{1} << 20;

// A PNG decoder's rows strip by strip as the codec reads them, until the first failure,
// and its message.
std::vector<uint8_t> PngRows(const std::shared_ptr<const InputBytes>& input, PngInflate inflate, bool* opened,
                             std::string* message) {
  std::vector<uint8_t> rows;
  std::unique_ptr<ImageDecoder> decoder = OpenPng(input, inflate, message);
  *opened = decoder != nullptr;
  if (!decoder) return rows;
  const FileHeader& header = decoder->Header();
  const size_t row = RecordLayout(header.channels).pixel_bytes * static_cast<size_t>(header.data.width);
  for (int y0 = 0; y0 < header.data.height; y0 += 64) {
    const int y1 = std::min(header.data.height, y0 + 64);
    std::vector<uint8_t> strip(row * static_cast<size_t>(y1 - y0));
    if (!decoder->ReadRows(y0, y1, strip.data(), message)) break;
    rows.insert(rows.end(), strip.begin(), strip.end());
  }
  return rows;
}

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
  if (codec == &kPngCodec) {
    // The fast path hands what libspng alone hands: the same message, and the same rows
    // as far as both read (a fault can stop one a strip before the other).
    bool fast_opened = false, library_opened = false;
    std::string fast_message, library_message;
    const std::vector<uint8_t> fast = PngRows(input, PngInflate::kFast, &fast_opened, &fast_message);
    const std::vector<uint8_t> library =
        PngRows(input, PngInflate::kLibrary, &library_opened, &library_message);
    const size_t both = std::min(fast.size(), library.size());
    if (fast_opened != library_opened || fast_message != library_message ||
        (fast_message.empty() && fast.size() != library.size()) ||
        (both && std::memcmp(fast.data(), library.data(), both) != 0))
      __builtin_trap();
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
