/*
 * Finds a codec by a file's first bytes, its name or a format word, and computes how channels are
 * packed into a pixel's record. The three lookups walk one shared list, so its order decides
 * between codecs that both match.
 */
#include "cli/files/ImageCodec.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "cli/files/Codecs.h"

namespace wispfield::cli {

const char* SampleTypeName(SampleType type) {
  switch (type) {
    case SampleType::kUInt8:
      return "uint8";
    case SampleType::kUInt16:
      return "uint16";
    case SampleType::kUInt32:
      return "uint32";
    case SampleType::kHalf:
      return "half";
    case SampleType::kFloat:
      return "float";
  }
  return "?";
}

RecordLayout::RecordLayout(const std::vector<Channel>& channels) {
  size_t align = 1;
  for (const Channel& channel : channels) {
    const size_t size = SampleBytes(channel.type);
    // Rounds up to a multiple of the channel's size: a half after one uint8 goes at 2, not 1.
    pixel_bytes = (pixel_bytes + size - 1) / size * size;
    offset.push_back(pixel_bytes);
    pixel_bytes += size;
    align = std::max(align, size);
  }
  // Pads to the widest channel so that the next record starts aligned too: a float then a uint8
  // end at 5, and the record takes 8.
  pixel_bytes = (pixel_bytes + align - 1) / align * align;
}

const std::vector<const ImageCodec*>& InProcessCodecs() {
  // Initialised once, even when several threads make the first call together.
  static const std::vector<const ImageCodec*> codecs = {&kPngCodec, &kTiffCodec, &kExrCodec};
  return codecs;
}

const ImageCodec* CodecOfContent(const uint8_t* bytes, size_t size) {
  for (const ImageCodec* codec : InProcessCodecs()) {
    if (codec->Sniff(bytes, size)) return codec;
  }
  return nullptr;
}

const ImageCodec* CodecOfName(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // Through unsigned char, as std::tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const ImageCodec* codec : InProcessCodecs()) {
    if (codec->HasExtension(extension)) return codec;
  }
  return nullptr;
}

const ImageCodec* CodecOfFormat(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const ImageCodec* codec : InProcessCodecs()) {
    // HasExtension expects the dot, so "TIF" is asked about as ".tif".
    if (lower == codec->name || codec->HasExtension("." + lower)) return codec;
  }
  return nullptr;
}

}  // namespace wispfield::cli
