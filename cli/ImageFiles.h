// Image files in and out: any format the image helper reads (PNG, TIFF, OpenEXR, JPEG,
// DPX, ...) becomes a HostImage, and a HostImage becomes a file whose format follows the
// name's extension. The helper runs as a child process (imageio/HelperFiles.h).
//
// Colour on our side is always straight. Formats that store associated alpha (OpenEXR,
// and TIFF files so marked) are divided by alpha on reading and multiplied on writing;
// PNG, TIFF and Targa are written marked unassociated, so a semi-transparent pixel
// comes back as it went in. Images without alpha read as opaque, grey as RGB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/HostImage.h"
#include "cli/imageio/HelperFiles.h"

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
  std::string format;            // the image library's format name, e.g. "png"
  // Everything the read found out about the file, for an output to keep.
  std::shared_ptr<const FileOrigin> origin;
};

// Reads the first image of a file at the given depth (the file's own when none is
// given). Fails with a message naming the file and the reason: missing, unreadable, not
// an image, corrupt, deep data, or larger than the limits above. `threads` bounds the
// threads that read it (0: as many as help).
std::optional<HostImage> ReadImageFile(const std::filesystem::path& path, std::optional<Depth> depth,
                                       ImageHeader* header, std::string* error, int threads = 0);

// The image helper's worker threads (its conversions and OpenEXR's decoding and
// encoding) held to `threads`, so that --threads bounds the whole job; 0 leaves them at
// every hardware thread.
void LimitImageLibraryThreads(int threads);

// Writes `image` to `path` atomically: into a temporary file in the same folder, which
// is renamed into place only once complete and removed on any failure. `keep_going` is
// asked just before the rename; when it says no, nothing is left behind and the
// function fails with `*cancelled` set. The file keeps what `origin` (when given) says
// of the file the image came from where its format can hold it: sample type and bits,
// fewer channels, windows, named values.
bool WriteImageFile(const HostImage& image, const std::filesystem::path& path, std::string* error,
                    const std::function<bool()>& keep_going = {}, bool* cancelled = nullptr,
                    const FileOrigin* origin = nullptr);

// A temporary file beside a destination, removed when this ends unless committed. The
// name starts with a dot and carries the process id and a random part; it is created
// exclusively, so it never takes over an existing file or link.
class TempFileBeside {
 public:
  explicit TempFileBeside(const std::filesystem::path& destination);
  ~TempFileBeside();
  TempFileBeside(const TempFileBeside&) = delete;
  TempFileBeside& operator=(const TempFileBeside&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  const std::filesystem::path& Path() const { return temp_; }
  // Renames the file onto the destination.
  bool Commit(std::string* error);

 private:
  std::filesystem::path destination_;
  std::filesystem::path temp_;
  bool ok_ = false;
  bool committed_ = false;
  std::string error_;
};

}  // namespace wispfield::cli
