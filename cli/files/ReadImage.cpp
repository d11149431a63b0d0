// Reading image files through OpenImageIO.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/files/FileText.h"
#include "cli/files/GeneralFiles.h"
#include "cli/files/ImageFiles.h"
#include "cli/files/PixelConversion.h"

namespace wispfield::cli {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

namespace {

// Formats that are told through "oiio:UnassociatedAlpha" how their alpha is stored,
// both ways. OpenEXR always stores associated alpha; every other format OpenImageIO
// hands over as stored, which for them means straight.
bool HonoursAssociationHint(const std::string& format) {
  return format == "png" || format == "tiff" || format == "targa";
}

Depth DepthOfFile(TypeDesc format) {
  if (format == TypeDesc::UINT8) return Depth::k8;
  if (format == TypeDesc::UINT16) return Depth::k16;
  return Depth::k32;
}

ChannelMap MapChannels(const ImageSpec& image_spec) {
  ChannelMap map;
  map.alpha = image_spec.alpha_channel >= 0 && image_spec.alpha_channel < image_spec.nchannels
                  ? image_spec.alpha_channel
                  : -1;
  int found = 0;
  for (int c = 0; c < image_spec.nchannels && found < 3; ++c) {
    if (c == map.alpha || c == image_spec.z_channel) continue;
    map.colour[found++] = c;
  }
  if (found == 1) map.colour[1] = map.colour[2] = map.colour[0];  // grey
  for (int c : map.colour) map.end = std::max(map.end, c + 1);
  map.end = std::max(map.end, map.alpha + 1);
  return map;
}

bool CheckFileAccess(const fs::path& path, std::string* reason) {
  auto kind = [&](const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
      *reason = "is a folder, not an image file";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      *reason = "not a regular file";
      return false;
    }
    return true;
  };
  // Looked at before it is opened: opening a pipe waits for a writer, and opening some
  // devices does something. A regular file is then opened without waiting (should it
  // have been swapped for a pipe meanwhile) and looked at again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  if (!kind(st)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) {
    *reason = std::strerror(errno);
    return false;
  }
  if (!kind(st)) return false;
  if (st.st_size == 0) {
    *reason = "empty file";
    return false;
  }
  return true;
}

// Some image libraries under OpenImageIO print their own complaints about a damaged
// file straight to stderr, before OpenImageIO reports the same as an error; our one line
// says it all, so their output is held back while a file is read.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// How the rows of one file are read and converted, the same for every reader of it.
struct FileRows {
  const ImageSpec& layout;  // the file's header: size, origin, tiles
  ChannelMap map;
  bool associated;
  int channels;
  int strip;  // rows read at once, whole rows of tiles for tiled files

  // Rows y0 to y1 (image rows, from 0) of the file open in `in`, read as `type` (UINT8
  // and UINT16 only into images of that depth; FLOAT into any) into `image`.
  bool Read(ImageInput& in, TypeDesc type, int y0, int y1, HostImage* image, std::string* message) const {
    switch (type.basetype) {
      case TypeDesc::UINT8:
        return Read<uint8_t>(in, type, y0, y1, image, message);
      case TypeDesc::UINT16:
        return Read<uint16_t>(in, type, y0, y1, image, message);
      default:
        return Read<float>(in, type, y0, y1, image, message);
    }
  }

  template <typename T>
  bool Read(ImageInput& in, TypeDesc type, int y0, int y1, HostImage* image, std::string* message) const {
    const int width = layout.width;
    const size_t row_values = static_cast<size_t>(width) * channels;
    std::vector<T> data(row_values * static_cast<size_t>(std::min(strip, y1 - y0)));
    // Floats for an 8- or 16-bit image go through one row of host floats.
    std::vector<PF_PixelFloat> floats;
    if constexpr (std::is_same_v<T, float>) {
      if (image->GetDepth() != Depth::k32) floats.resize(static_cast<size_t>(width));
    }
    for (int s0 = y0; s0 < y1; s0 += strip) {
      const int s1 = std::min(y1, s0 + strip);
      const bool ok = layout.tile_width > 0
                          ? in.read_tiles(0, 0, layout.x, layout.x + width, layout.y + s0, layout.y + s1,
                                          layout.z, layout.z + 1, 0, channels, type, data.data())
                          : in.read_scanlines(0, 0, layout.y + s0, layout.y + s1, layout.z, 0, channels, type,
                                              data.data());
      if (!ok) {
        *message = OneLine(in.geterror());
        return false;
      }
      for (int y = s0; y < s1; ++y) {
        const T* row = data.data() + static_cast<size_t>(y - s0) * row_values;
        if constexpr (!std::is_same_v<T, float>) {
          HostRow(row, width, channels, map, associated, image->PixelRow<typename IntegerFile<T>::Pixel>(y));
        } else if (floats.empty()) {
          HostRow(row, width, channels, map, associated, image->PixelRow<PF_PixelFloat>(y));
        } else {
          HostRow(row, width, channels, map, associated, floats.data());
          image->SetFloatRow(y, floats.data());
        }
      }
    }
    return true;
  }
};

}  // namespace

void LimitImageLibraryThreads(int threads) {
  if (threads <= 0) return;
  OIIO::attribute("threads", threads);
  // OpenEXR counts workers beside the calling thread; -1 asks for none at all.
  OIIO::attribute("exr_threads", threads == 1 ? -1 : threads);
}

std::optional<HostImage> ReadWithImageLibrary(const fs::path& path, std::optional<Depth> depth,
                                              ImageHeader* header, std::string* error, int threads) {
  auto fail = [&](const std::string& reason) -> std::optional<HostImage> {
    if (error) *error = "cannot read " + Named(path) + ": " + reason;
    return std::nullopt;
  };

  std::string reason;
  if (!CheckFileAccess(path, &reason)) return fail(reason);
  QuietStderr quiet;

  // Ask for alpha as stored: OpenImageIO would otherwise multiply straight colour by
  // alpha on reading, which the effect, working on straight colour, must not see.
  ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(path.string(), &config);
  if (!in) {
    std::string message = OneLine(OIIO::geterror());
    return fail(message.empty() ? "not an image file in any known format" : message);
  }
  const ImageSpec& image_spec = in->spec();
  const std::string format = in->format_name();
  if (image_spec.deep) return fail("deep images are not supported");
  if (image_spec.width <= 0 || image_spec.height <= 0 || image_spec.depth > 1)
    return fail("no two-dimensional image in the file");
  if (image_spec.width > kMaxImageSide || image_spec.height > kMaxImageSide ||
      int64_t{image_spec.width} * image_spec.height > kMaxPixels) {
    return fail(std::to_string(image_spec.width) + " x " + std::to_string(image_spec.height) +
                " is larger than the limit of " + std::to_string(kMaxImageSide) + " pixels a side and " +
                std::to_string(kMaxPixels) + " pixels in all");
  }
  if (image_spec.nchannels < 1) return fail("the image has no channels");

  const Depth file_depth = DepthOfFile(image_spec.format);
  const Depth target = depth.value_or(file_depth);
  // Within the limits, a float image of more than about 134 million pixels still needs
  // more than one host world holds.
  if (!minihost::World::Fits(image_spec.width, image_spec.height, HostDepth(target))) {
    return fail(std::to_string(image_spec.width) + " x " + std::to_string(image_spec.height) + " at " +
                std::to_string(static_cast<int>(target)) +
                " bits a channel is more than the 2 GiB a host world can hold");
  }
  if (header) *header = {image_spec.width, image_spec.height, image_spec.nchannels, file_depth, format};

  const ChannelMap map = MapChannels(image_spec);
  const bool associated =
      map.alpha >= 0 &&
      (format == "openexr" ||
       (HonoursAssociationHint(format) && image_spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0));
  const int channels = map.end;

  HostImage image(image_spec.width, image_spec.height, target);

  // Rows arrive in strips, each converted as it comes: no second copy of the whole
  // image, and a file that ends early fails after reading what it holds. Tiled files
  // are read by whole rows of tiles.
  const int tile_rows = image_spec.tile_width > 0 ? std::max(1, image_spec.tile_height) : 1;
  const int strip = tile_rows * std::max(1, 64 / tile_rows);
  const FileRows rows{image_spec, map, associated, channels, strip};
  const TypeDesc read_type = target == file_depth && target == Depth::k8    ? TypeDesc::UINT8
                             : target == file_depth && target == Depth::k16 ? TypeDesc::UINT16
                                                                            : TypeDesc::FLOAT;
  // Formats whose rows can be read in any order are read in bands on a few threads, each
  // with its own reader of the file: decoding and converting, not the disk, bound the
  // reading, and four bands read a 3840 x 2160 float TIFF in a third of the time of one
  // (an OpenEXR file in a quarter). More gain little. Small images take one band.
  constexpr int kMostBands = 4;
  const bool any_order = format == "tiff" || format == "openexr";
  const int bands =
      any_order
          ? std::clamp(
                std::min<int>(kMostBands,
                              threads > 0 ? threads : static_cast<int>(std::thread::hardware_concurrency())),
                1, std::max(1, image_spec.height / (2 * strip)))
          : 1;
  std::vector<std::string> messages(static_cast<size_t>(bands));
  std::vector<char> failed(static_cast<size_t>(bands), 0);
  auto band_rows = [&](int k) {
    return std::min(image_spec.height, (image_spec.height / strip * k / bands) * strip);
  };
  auto read_band_rows = [&](int k) {
    const int y0 = band_rows(k);
    const int y1 = k + 1 == bands ? image_spec.height : band_rows(k + 1);
    std::unique_ptr<ImageInput> own;
    ImageInput* reader = in.get();
    if (k > 0) {
      own = ImageInput::open(path.string(), &config);
      if (!own) {
        messages[k] = OneLine(OIIO::geterror());
        failed[k] = 1;
        return;
      }
      reader = own.get();
    }
    if (!rows.Read(*reader, read_type, y0, y1, &image, &messages[k])) failed[k] = 1;
  };
  auto read_band = [&](int k) noexcept {
    try {
      read_band_rows(k);
    } catch (const std::bad_alloc&) {
      messages[k] = "out of memory";
      failed[k] = 1;
    }
  };
  {
    std::vector<std::jthread> threads;
    for (int k = 1; k < bands; ++k) threads.emplace_back(read_band, k);
    read_band(0);
  }
  for (int k = 0; k < bands; ++k) {
    if (failed[k]) return fail(messages[k].empty() ? "the file ends early or is damaged" : messages[k]);
  }
  in->close();
  return image;
}

}  // namespace wispfield::cli
