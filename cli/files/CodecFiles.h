// Files read and written through an ImageCodec: the header checked against the limits,
// rows converted into the host's pixels on a few threads, and what the host cannot hold
// kept, so that an output of the same size writes a pixel the effect left unchanged
// with the file's own values.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// An output's strips encoded while its image is still being rendered: each strip once
// the render has told every one of its rows finished (RowsDone), converted and stored in
// order by a thread of its own, as EncodeWithCodec stores them. A render may write a row
// again after telling it finished, so Finish compares every strip written early with the
// image as it was left, read back through `read_fd` (a descriptor of the file `out`
// writes), and writes the remaining strips only when every one matches; otherwise the
// file is to be written again from the start. For encoders that store a strip's records
// as they are (uncompressed TIFF): a strip stored otherwise is never read back as such,
// and the file is written again.
class EarlyStrips {
 public:
  // Begins the file at once; `image` must stay where it is until StopWriter or Finish.
  EarlyStrips(const ImageCodec& codec, const HostImage& image, const FileHeader& header,
              const SourceFile* source, const EncodeOptions& options, OutputBytes* out, int read_fd);
  ~EarlyStrips();
  EarlyStrips(const EarlyStrips&) = delete;
  EarlyStrips& operator=(const EarlyStrips&) = delete;
  // False when the encoder refused the header: nothing is written ahead.
  bool Begun() const { return begun_; }

  // Rows [first, last) are finished. From any thread, several at once; never waits for
  // the writer.
  void RowsDone(int first, int last);
  // Ends the writing ahead (the strip being stored is finished first). After it the
  // image may move or go.
  void StopWriter();
  // Waits until `strips` strips have been stored ahead, or the writer has stopped or
  // failed; answers how many were. For tests, which need a strip stored before they
  // change its rows.
  int WaitWritten(int strips);

  enum class Outcome { kWritten, kFailed, kDiffers };
  // After the render, with the image where it now is: kWritten once the whole file is
  // encoded; kDiffers when a strip written early no longer matches the image (nothing
  // more is written); kFailed with the reason.
  Outcome Finish(const HostImage& image, std::string* reason);
  // Strips written ahead, as Finish found them.
  int Early() const { return early_; }

 private:
  class Recorder;
  struct Span;
  void Write(const HostImage& image);
  void CheckStrips(const HostImage& image, const std::vector<Span>& spans, int early, std::atomic<int>* next,
                   std::atomic<bool>* differs) const;

  const FileHeader header_;
  const SourceFile* source_;
  const EncodeOptions options_;
  const int read_fd_;
  std::unique_ptr<Recorder> recorder_;
  std::unique_ptr<ImageEncoder> encoder_;
  std::string failure_;  // the writer's, read once it has stopped
  bool begun_ = false;
  int strip_rows_ = 1;
  int height_ = 0;
  int strips_ = 0;
  int early_ = 0;
  std::unique_ptr<std::atomic<int>[]> rows_in_strip_;  // rows told finished, strip by strip
  std::atomic<unsigned> wake_{0};                      // bumped when a strip completes or to stop
  std::atomic<bool> stop_{false};
  // Twice the strips stored ahead, plus one once the writer has ended.
  std::atomic<int> state_{0};
  std::jthread writer_;
};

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
