// The interface every image format of the tool plugs into, whether it is decoded in
// this process (PNG, TIFF, OpenEXR through their own libraries) or elsewhere.
//
// A decoder describes the file (FileHeader) and then hands over its rows as the file
// stores them: every channel in its own sample type, interleaved into one record per
// pixel (RecordLayout). The shared code turns those records into the host's pixels,
// with the one conversion every format shares, and keeps what the host cannot hold
// (other channels, 16-bit values the host's 0..32768 scale rounds, colour associated
// with alpha) so that a pixel the effect leaves unchanged is written back with the
// file's own values. An encoder takes a header (the input's, or one chosen by the
// user) and rows of records in that header's layout.
//
// Nothing here depends on an image library: a codec is free to use any, in process or
// in a child process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace wispfield::cli {

// How one channel's values are stored.
enum class SampleType : uint8_t {
  kUInt8,   // 0..255 is 0..1
  kUInt16,  // 0..65535 is 0..1
  kUInt32,  // whole numbers (OpenEXR ids, masks), not scaled
  kHalf,    // IEEE 754 binary16
  kFloat,   // IEEE 754 binary32
};

inline constexpr size_t SampleBytes(SampleType type) {
  return type == SampleType::kUInt8 ? 1 : type == SampleType::kUInt16 || type == SampleType::kHalf ? 2 : 4;
}
// "uint8", "uint16", "uint32", "half", "float".
const char* SampleTypeName(SampleType type);

// A rectangle of pixel positions: origin and size.
struct Window {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Window&) const = default;
};

// One piece of metadata as the format stores it: its name, the format's own name for
// its type ("string", "int", "float", "v2f", "m44f", "chromaticities", ...) and its
// value in the format's own bytes. A writer of the same format stores it back unchanged;
// a writer of another format keeps what it understands (or nothing).
struct Attribute {
  std::string name;
  std::string type;
  std::vector<uint8_t> value;
  bool operator==(const Attribute&) const = default;
};

struct Channel {
  std::string name;  // "R", "G", "B", "A", "Y", "Z", "left.R", "mask", ...
  SampleType type = SampleType::kUInt8;
  bool operator==(const Channel&) const = default;
};

// What a decoder knows before any pixel is read, and what an encoder is asked to store.
struct FileHeader {
  std::string format;  // "png", "tiff", "openexr", or another codec's name
  // The pixels stored; the image the host gets has this size.
  Window data;
  // The frame they belong to (OpenEXR's display window); the data window elsewhere.
  Window display;
  std::vector<Channel> channels;
  // Which channels feed the host's red, green, blue and alpha (-1: none). A grey file
  // names its one channel three times; a file without alpha reads as opaque.
  int red = -1;
  int green = -1;
  int blue = -1;
  int alpha = -1;
  // Colour stored multiplied by alpha (OpenEXR always, TIFF when so marked).
  bool associated = false;
  std::vector<Attribute> attributes;
  // Rows can be read in any order, each band by its own decoder (Reopen): large files
  // are then read on several threads.
  bool any_order = false;
  // Rows a decoder reads best at once (a strip, or a row of tiles); reads start at
  // multiples of it.
  int strip = 1;
  bool operator==(const FileHeader&) const = default;
};

// Zeroed bytes whose pages are touched only as they are written: a damaged file whose
// header claims a huge image fails at its first missing row, not by taking the memory.
class LazyBytes {
 public:
  LazyBytes() = default;
  explicit LazyBytes(size_t size)
      : data_(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1))), size_(size) {
    if (!data_) throw std::bad_alloc();
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// Where each channel sits in a pixel's record: channels in the header's order, each
// aligned to its own size.
struct RecordLayout {
  std::vector<size_t> offset;
  size_t pixel_bytes = 0;
  explicit RecordLayout(const std::vector<Channel>& channels);
};

// The bytes of a file to decode: a file read through its descriptor, or what came on
// standard input held in memory. Reads may come from several threads.
class InputBytes {
 public:
  virtual ~InputBytes() = default;
  // Up to `size` bytes at `offset`; fewer only at the end.
  virtual size_t Read(void* data, size_t size, uint64_t offset) const = 0;
  virtual uint64_t Size() const = 0;
};

// Where an encoder's bytes go: a temporary file through a descriptor whose every write
// is checked, or memory bound for standard output. A failed store is not reported to the
// encoder (some cannot stop part way); the owner tells after the last byte.
class OutputBytes {
 public:
  virtual ~OutputBytes() = default;
  virtual void Write(const void* data, size_t size, uint64_t offset) = 0;
  // What was written before (TIFF and OpenEXR writers read back their own tables).
  virtual size_t Read(void* data, size_t size, uint64_t offset) = 0;
  // One past the last byte written.
  virtual uint64_t End() const = 0;
};

class ImageDecoder {
 public:
  virtual ~ImageDecoder() = default;
  virtual const FileHeader& Header() const = 0;
  // Rows y0 to y1 of the data window (counted from its top, 0) into `records`, rows of
  // Header().data.width records in RecordLayout(Header().channels), one after the other.
  // Calls come in increasing order of y0, at multiples of Header().strip. False with a
  // reason (naming what is missing for a file that ends early, never the file's name).
  virtual bool ReadRows(int y0, int y1, uint8_t* records, std::string* reason) = 0;
  // Another decoder of the same file for a band read on another thread; nullptr when
  // the format cannot (Header().any_order is then false).
  virtual std::unique_ptr<ImageDecoder> Reopen(std::string* reason) const = 0;
};

class ImageEncoder {
 public:
  virtual ~ImageEncoder() = default;
  // Starts a file of `header` (its channels, windows and attributes as the format can
  // hold them; a header it cannot store at all is refused here, before any pixel).
  virtual bool Begin(const FileHeader& header, OutputBytes* out, std::string* reason) = 0;
  // Rows strip by strip from the top, in RecordLayout(header.channels). Strips are
  // StripRows() high, the last one possibly less.
  virtual int StripRows() const { return 64; }
  virtual bool WriteRows(int y0, int y1, const uint8_t* records, std::string* reason) = 0;
  virtual bool Finish(std::string* reason) = 0;
};

// Choices the user makes about an output's encoding; unset members follow the input.
struct EncodeOptions {
  int compression = -1;  // the format's own scale (zlib level for PNG); -1: the tool's default
  int threads = 0;       // threads an encoder may use besides the caller (0: none)
};

// One format the tool reads or writes.
struct ImageCodec {
  const char* name;  // as FileHeader::format
  // Whether the first bytes of a file (at most 16, fewer for a short file) are this
  // format's.
  bool (*Sniff)(const uint8_t* bytes, size_t size);
  // Whether a file name's extension (lower case, with the dot) is this format's.
  bool (*HasExtension)(const std::string& extension);
  // Opens a decoder; nullptr with a reason for a file it cannot read, or one it would
  // read only in part (several images in one file). nullptr with an empty reason: a
  // variant of the format this codec leaves to the general image library.
  std::unique_ptr<ImageDecoder> (*Open)(std::shared_ptr<const InputBytes> bytes, std::string* reason);
  std::unique_ptr<ImageEncoder> (*CreateEncoder)(const EncodeOptions& options);
  // The sample types the format stores, for choosing what an output from another
  // format gets.
  bool (*Stores)(SampleType type);
};

// The codecs decoded in this process, in the order they are tried.
const std::vector<const ImageCodec*>& InProcessCodecs();
// The codec whose magic bytes these are, or nullptr.
const ImageCodec* CodecOfContent(const uint8_t* bytes, size_t size);
// The codec a file name's extension asks for, or nullptr.
const ImageCodec* CodecOfName(const std::string& path);
// The codec of a format named by the user ("png", "tiff" or "tif", "exr" or "openexr").
const ImageCodec* CodecOfFormat(const std::string& name);

}  // namespace wispfield::cli
