// Image files in and out, through OpenImageIO: any format it reads (PNG, TIFF, OpenEXR,
// JPEG, DPX, ...) becomes a HostImage, and a HostImage becomes a file whose format
// follows the name's extension.
//
// Colour on our side is always straight. Formats that store associated alpha (OpenEXR,
// and TIFF files so marked) are divided by alpha on reading and multiplied on writing;
// PNG, TIFF and Targa are written marked unassociated, so a semi-transparent pixel
// comes back as it went in. Images without alpha read as opaque, grey as RGB.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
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
std::optional<HostImage> ReadImageFile(const std::filesystem::path& path, std::optional<Depth> depth,
                                       ImageHeader* header, std::string* error, int threads = 0);

// The image library's own worker threads (its conversions and OpenEXR's decoding and
// encoding) held to `threads`, so that --threads bounds the whole process; 0 leaves
// them at every hardware thread.
void LimitImageLibraryThreads(int threads);

// Writes `image` to `path` atomically: into a temporary file in the same folder, which
// is renamed into place only once complete and removed on any failure. `keep_going` is
// asked just before the rename; when it says no, nothing is left behind and the
// function fails with `*cancelled` set.
bool WriteImageFile(const HostImage& image, const std::filesystem::path& path, std::string* error,
                    const std::function<bool()>& keep_going = {}, bool* cancelled = nullptr);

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

// The image library's output into a file descriptor, every write checked: interrupted
// writes are retried and short ones continued. The library never sees a failure, since
// some of its writers ignore one and another ends the process: the first failed write
// is recorded, nothing more is written, and every call goes on reporting success (what
// was never stored reads back as zeros). Finish() closes the descriptor and tells.
// Safe to call from several threads.
class CheckedFileOutput final : public OIIO::Filesystem::IOProxy {
 public:
  // Takes over `fd`, open for reading and writing (some writers read back).
  CheckedFileOutput(int fd, const std::string& name);
  ~CheckedFileOutput() override;
  CheckedFileOutput(const CheckedFileOutput&) = delete;
  CheckedFileOutput& operator=(const CheckedFileOutput&) = delete;

  const char* proxytype() const override { return "checked-file"; }
  // The descriptor stays open until Finish(), whatever the writer asks.
  void close() override {}
  bool seek(int64_t offset) override;
  size_t read(void* buf, size_t size) override;
  size_t write(const void* buf, size_t size) override;
  size_t pread(void* buf, size_t size, int64_t offset) override;
  size_t pwrite(const void* buf, size_t size, int64_t offset) override;
  // The end of what the writer has written, stored or not.
  size_t size() const override;

  // The errno of the first failed write, 0 while there is none.
  int Failure() const;
  // Closes the descriptor (a failed close counts as a failed write); false with the
  // reason ("No space left on device") when anything failed.
  bool Finish(std::string* reason);

 private:
  void Store(const void* buf, size_t size, int64_t offset);
  size_t Load(void* buf, size_t size, int64_t offset);

  mutable std::mutex mutex_;
  int fd_ = -1;
  int failure_ = 0;
  int64_t end_ = 0;
};

}  // namespace wispfield::cli
