// Image files in and out: any format the tool reads (PNG, TIFF and OpenEXR through the
// codecs of ImageCodec.h in this process, JPEG, DPX and the rest through OpenImageIO in
// the image helper, a child process)
// becomes a HostImage, and a HostImage becomes a file whose format follows the name's
// extension (or the choices).
//
// Colour on our side is always straight. Formats that store associated alpha (OpenEXR,
// and TIFF files so marked) are divided by alpha on reading and multiplied on writing;
// PNG, TIFF and Targa are written marked unassociated, so a semi-transparent pixel
// comes back as it went in. Images without alpha read as opaque, grey as RGB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/HostImage.h"

namespace wispfield::cli {

// The largest image the tool accepts, checked on the file's header before any pixel
// memory is taken: at most this many pixels across or down, and at most kMaxPixels in
// all (a float image of that size takes 16 GiB).
inline constexpr int kMaxImageSide = 32768;
inline constexpr int64_t kMaxPixels = int64_t{1} << 30;

// What the header says, for choosing the render depth before reading.
struct ImageHeader {
  int width = 0;
  int height = 0;
  int channels = 0;
  Depth file_depth = Depth::k8;  // 8-bit files 8, 16-bit 16, everything else 32
  std::string format;            // OpenImageIO's format name, e.g. "png"
};

// Reads the first image of a file at the given depth (the file's own when none is
// given). Fails with a message naming the file and the reason: missing, unreadable, not
// an image, corrupt, deep data, or larger than the limits above. `threads` bounds the
// threads that read it (0: as many as help).
//
// PNG, TIFF and OpenEXR files (told by their content) are decoded in this process
// (ImageCodec.h); `source`, when given, then receives what the file held besides the
// host's pixels, for writing the output as the input was (OutputChoices). The path "-"
// reads a PNG, TIFF or OpenEXR file from standard input.
struct SourceFile;
std::optional<HostImage> ReadImageFile(const std::filesystem::path& path, std::optional<Depth> depth,
                                       ImageHeader* header, std::string* error, int threads = 0,
                                       std::shared_ptr<const SourceFile>* source = nullptr);

// The image helper's threads (the general library's conversions and decoders) held to
// `threads`, so that --threads bounds the helper as it bounds the tool; 0 leaves them
// at every hardware thread.
void LimitImageLibraryThreads(int threads);

// Writes `image` to `path` atomically: into a temporary file in the same folder, which
// is renamed into place only once complete and removed on any failure. `keep_going` is
// asked just before the rename; when it says no, nothing is left behind and the
// function fails with `*cancelled` set. A link at `path` stays and its target is
// written; an existing file's permission bits are kept.
//
// PNG, TIFF and OpenEXR outputs are encoded in this process. With a source of the same
// format and size, the output keeps its channels and their types, windows and
// attributes, and each pixel the effect left unchanged keeps the file's own values;
// from another format it keeps the source's channel count and type where the format
// holds them. The path "-" writes to standard output (the format then named by
// `format`, or the source's).
struct OutputChoices {
  std::shared_ptr<const SourceFile> source;
  std::string format;       // "png", "tiff", "exr"; empty: the file name's extension
  int bits = 0;             // 8, 16, 32 for the colour channels; 0: as above
  int compression = -1;     // the format's own level (PNG: zlib's 0-9); -1: the tool's default
  int threads = 0;          // threads for encoding (OpenEXR, PNG); 0: every hardware thread
  bool no_clobber = false;  // an existing file is left as it is, and the write fails
};
bool WriteImageFile(const HostImage& image, const std::filesystem::path& path, std::string* error,
                    const std::function<bool()>& keep_going = {}, bool* cancelled = nullptr,
                    const OutputChoices& choices = {});

// An output written while its image renders, where that pays: an uncompressed TIFF file
// (not standard output), whose strips are stored as the render finishes their rows
// (RowsDone), and then checked against the image once rendered. The file is the one
// WriteImageFile would make, bit for bit: a strip whose rows the render changed after
// telling them finished has the whole file written again the normal way. Nothing
// appears at `path` unless Finish succeeds; ended before, the file is thrown away.
class EarlyOutput {
 public:
  // nullptr for an output written the normal way after the render. `image` is the one
  // the render writes, to stay where it is until Stop.
  static std::unique_ptr<EarlyOutput> Start(const HostImage& image, const std::filesystem::path& path,
                                            const OutputChoices& choices);
  virtual ~EarlyOutput() = default;
  // Rows [first, last) of the image are finished. From any thread; never waits.
  virtual void RowsDone(int first, int last) = 0;
  // The render has returned: nothing more is written ahead, and the image may move.
  virtual void Stop() = 0;
  // Waits until `strips` strips have been stored ahead, or the writer has stopped;
  // answers how many were. For tests, which change rows already stored.
  virtual int WaitWritten(int strips) = 0;
  // As WriteImageFile for the image as rendered (where it now is).
  virtual bool Finish(const HostImage& image, std::string* error, const std::function<bool()>& keep_going,
                      bool* cancelled) = 0;
};

// Whether an image can be written to `path` with `choices`, told before anything is
// rendered: a format known for it, a folder that exists and takes a new file (with
// `make_test_file`, a temporary file is made there and removed), a name that fits,
// nothing in the way (a folder, a device, a link to nothing; with no_clobber, any file
// at all). The message is WriteImageFile's for the same fault. For standard output, the
// format it would be written in: --format's, or that of `input` (the frame's input file).
bool CheckOutputFile(const std::filesystem::path& path, const OutputChoices& choices, bool make_test_file,
                     std::string* error, const std::filesystem::path& input = {});

}  // namespace wispfield::cli
