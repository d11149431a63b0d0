// Files read and written through an ImageCodec: the header checked against the limits,
// rows converted into the host's pixels on a few threads, and what the host cannot hold
// kept, so that an output of the same size writes a pixel the effect left unchanged
// with the file's own values.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/HostImage.h"
#include "cli/files/ImageCodec.h"
#include "cli/files/ImageFiles.h"

namespace wispfield::cli {

// What an input file held besides the host's pixels.
struct SourceFile {
  FileHeader header;
  // The depth it was read at: the conversion that tells a pixel left unchanged.
  Depth depth = Depth::k8;
  // Every pixel's record in RecordLayout(header.channels), row after row, for the rows
  // marked in kept_rows: those whose values the host's pixels do not give back (other
  // channels, 16-bit values between the host's steps, associated alpha). Both empty
  // when every row comes back.
  LazyBytes records;
  std::vector<char> kept_rows;
};

// The whole of standard input, or a file read through its descriptor.
std::shared_ptr<const InputBytes> FileInputBytes(int fd);
std::shared_ptr<const InputBytes> MemoryInputBytes(std::vector<uint8_t> bytes);

// An encoder's output held in memory, for standard output, which may be a pipe: the TIFF
// and OpenEXR writers go back to fill in their tables.
class MemoryOutputBytes final : public OutputBytes {
 public:
  void Write(const void* data, size_t size, uint64_t offset) override;
  size_t Read(void* data, size_t size, uint64_t offset) override;
  uint64_t End() const override { return bytes_.size(); }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::optional<HostImage> ReadWithCodec(const ImageCodec& codec, std::shared_ptr<const InputBytes> bytes,
                                       std::optional<Depth> depth, int threads, ImageHeader* header,
                                       std::shared_ptr<const SourceFile>* source, std::string* reason);

// The header an output gets: the source's own where the format is the same and the
// size unchanged (windows, attributes, every channel and its type), else the channels
// the source had (grey stays grey, no alpha stays without) in the nearest type the
// format stores; `bits` (8, 16, 32; 0: as above) sets the colour channels' type.
std::optional<FileHeader> OutputHeader(const ImageCodec& codec, const HostImage& image,
                                       const SourceFile* source, int bits, std::string* reason);

// The source's channels besides colour and alpha that `header` leaves out (another
// format, or a downsampled render), or whose values the source does not hold (a file
// read through the image helper): the write is refused rather than lose them unsaid.
std::vector<std::string> ChannelsLeftOut(const FileHeader& header, const SourceFile* source);

// Encodes `image` as `header` into `out`.
bool EncodeWithCodec(const ImageCodec& codec, const HostImage& image, const FileHeader& header,
                     const SourceFile* source, const EncodeOptions& options, OutputBytes* out,
                     std::string* reason);

// The size limits of ImageFiles.h and the host world's, checked on a header: false with
// the reason.
bool CheckImageSize(int width, int height, Depth depth, std::string* reason);

}  // namespace wispfield::cli

namespace wispfield::cli {

// Reads `path` ("-": standard input) through an in-process codec when its content is
// one's: true when it was, the image in *image or the whole message in *error; false
// for a file another reader is to try.
bool ReadInProcess(const std::filesystem::path& path, std::optional<Depth> depth, int threads,
                   ImageHeader* header, std::shared_ptr<const SourceFile>* source,
                   std::optional<HostImage>* image, std::string* error);

// Writes through an in-process codec when the choices or the name ask for one of its
// formats: true when it did, the outcome in *written (false with *error, *cancelled).
bool WriteInProcess(const HostImage& image, const std::filesystem::path& path, const OutputChoices& choices,
                    const std::function<bool()>& keep_going, bool* cancelled, bool* written,
                    std::string* error);

}  // namespace wispfield::cli
