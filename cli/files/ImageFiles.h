// Image files in and out, through OpenImageIO: any format it reads (PNG, TIFF, OpenEXR,
// JPEG, DPX, ...) becomes a HostImage, and a HostImage becomes a file whose format
// follows the name's extension.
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
// function fails with `*cancelled` set. A link at `path` stays and its target is
// written; an existing file's permission bits are kept; with `no_clobber` an existing
// file is left as it is and the write fails.
bool WriteImageFile(const HostImage& image, const std::filesystem::path& path, std::string* error,
                    const std::function<bool()>& keep_going = {}, bool* cancelled = nullptr,
                    bool no_clobber = false);

// Whether an image can be written to `path`, told before anything is rendered: a format
// known for the name, a folder that exists and takes a new file (with `make_test_file`,
// a temporary file is made there and removed), a name that fits, nothing in the way
// (a folder, a device, a link to nothing; with `no_clobber`, any file at all). The
// message is WriteImageFile's for the same fault.
bool CheckOutputFile(const std::filesystem::path& path, bool no_clobber, bool make_test_file, std::string* error);

}  // namespace wispfield::cli
