#include "cli/ImageFiles.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

namespace wispfield::cli {

namespace fs = std::filesystem;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

namespace {

// OpenImageIO's messages may run over several lines; ours are one.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Named(const fs::path& path) { return "'" + path.string() + "'"; }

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

// Which file channels feed red, green, blue and alpha (-1: none).
struct ChannelMap {
  int colour[3] = {-1, -1, -1};
  int alpha = -1;
  int end = 0;  // one past the last channel read
};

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = errno == ENOENT ? "no such file" : std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) {
    *reason = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *reason = "is a folder, not an image file";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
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

// The integer depths of files: their full scale, and how one of their values becomes
// the host's and back (16 bits: file 0..65535, host 0..32768).
template <typename T>
struct IntegerFile;
template <>
struct IntegerFile<uint8_t> {
  using Pixel = PF_Pixel8;
  static constexpr uint32_t kFull = 255;
  static A_u_char ToHost(uint32_t value) { return static_cast<A_u_char>(value); }
  static uint8_t ToFile(A_u_char value) { return value; }
};
template <>
struct IntegerFile<uint16_t> {
  using Pixel = PF_Pixel16;
  static constexpr uint32_t kFull = 65535;
  static A_u_short ToHost(uint32_t value) { return FileToHost16(value); }
  static uint16_t ToFile(A_u_short value) { return HostToFile16(value); }
};

// One row of file values, `channels` per pixel, into the host's layout: the map picks
// the channels, missing alpha is opaque, and associated colour is divided by alpha
// (rounded, in 64 bits: a 16-bit channel times 65535 does not fit 32).
template <typename T>
void HostRow(const T* src, int width, int channels, const ChannelMap& map, bool associated,
             typename IntegerFile<T>::Pixel* dst) {
  using File = IntegerFile<T>;
  for (int x = 0; x < width; ++x, src += channels) {
    const uint32_t a = map.alpha < 0 ? File::kFull : src[map.alpha];
    uint32_t c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = map.colour[k] < 0 ? 0u : src[map.colour[k]];
      if (associated) {
        c[k] = a == 0 ? 0
                      : static_cast<uint32_t>(
                            std::min<uint64_t>(File::kFull, (uint64_t{c[k]} * File::kFull + a / 2) / a));
      }
    }
    dst[x] = {File::ToHost(a), File::ToHost(c[0]), File::ToHost(c[1]), File::ToHost(c[2])};
  }
}

void HostRow(const float* src, int width, int channels, const ChannelMap& map, bool associated,
             PF_PixelFloat* dst) {
  for (int x = 0; x < width; ++x, src += channels) {
    const float a = map.alpha < 0 ? 1.0f : src[map.alpha];
    float c[3];
    for (int k = 0; k < 3; ++k) {
      c[k] = map.colour[k] < 0 ? 0.0f : src[map.colour[k]];
      // Where alpha is 0 the colour is left as stored, as there is nothing to divide.
      if (associated && a != 0.0f) c[k] = c[k] / a;
    }
    dst[x] = {a, c[0], c[1], c[2]};
  }
}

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

std::optional<HostImage> ReadImageFile(const fs::path& path, std::optional<Depth> depth, ImageHeader* header,
                                       std::string* error, int threads) {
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

// ---------------------------------------------------------------- writing

TempFileBeside::TempFileBeside(const fs::path& destination) : destination_(destination) {
  fs::path folder = destination.parent_path();
  std::random_device entropy;
  for (int attempt = 0; attempt < 16 && !ok_; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%08x", static_cast<long>(::getpid()),
                  static_cast<unsigned>(entropy()));
    temp_ = folder / ("." + destination.filename().string() + suffix);
    int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      ok_ = true;
    } else if (errno != EEXIST) {
      error_ = "cannot write " + Named(destination) + ": " + std::strerror(errno);
      return;
    }
  }
  if (!ok_) error_ = "cannot write " + Named(destination) + ": no free temporary name beside it";
}

TempFileBeside::~TempFileBeside() {
  if (ok_ && !committed_) ::unlink(temp_.c_str());
}

bool TempFileBeside::Commit(std::string* error) {
  // No flush to the disk first: the checked writes and close have already caught a full
  // disk, and the rename alone makes the file appear whole or not at all to readers.
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    if (error) *error = "cannot write " + Named(destination_) + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

// ---------------------------------------------------------------- checked output

CheckedFileOutput::CheckedFileOutput(int fd, const std::string& name) : IOProxy(name, Write), fd_(fd) {}

CheckedFileOutput::~CheckedFileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

bool CheckedFileOutput::seek(int64_t offset) {
  if (offset < 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  m_pos = offset;
  return true;
}

size_t CheckedFileOutput::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(end_);
}

size_t CheckedFileOutput::write(const void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, m_pos);
  m_pos += static_cast<int64_t>(size);
  return size;
}

size_t CheckedFileOutput::pwrite(const void* buf, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  Store(buf, size, offset);
  return size;
}

size_t CheckedFileOutput::read(void* buf, size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = Load(buf, size, m_pos);
  m_pos += static_cast<int64_t>(n);
  return n;
}

size_t CheckedFileOutput::pread(void* buf, size_t size, int64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Load(buf, size, offset);
}

void CheckedFileOutput::Store(const void* buf, size_t size, int64_t offset) {
  if (offset < 0) {
    if (!failure_) failure_ = EINVAL;
    return;
  }
  end_ = std::max(end_, offset + static_cast<int64_t>(size));
  // After a failure nothing more is written: the file is to be thrown away, and the
  // library is kept from noticing, as some of its writers end the process then.
  if (failure_) return;
  if (fd_ < 0) {
    failure_ = EBADF;
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, bytes + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that stores nothing without an error is a full disk by another name.
      failure_ = n < 0 ? errno : ENOSPC;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

size_t CheckedFileOutput::Load(void* buf, size_t size, int64_t offset) {
  if (offset < 0) return 0;
  const size_t available = offset < end_ ? static_cast<size_t>(std::min<int64_t>(end_ - offset, size)) : 0;
  auto* bytes = static_cast<uint8_t*>(buf);
  size_t done = 0;
  while (fd_ >= 0 && done < available) {
    const ssize_t n = ::pread(fd_, bytes + done, available - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // What was never stored reads as zeros, so a writer reading back after a failure goes
  // on to the end instead of stopping with a message of its own.
  std::memset(bytes + done, 0, available - done);
  return available;
}

int CheckedFileOutput::Failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

bool CheckedFileOutput::Finish(std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    // A network filesystem may report a write it could not store only now.
    if (::close(fd_) != 0 && !failure_) failure_ = errno;
    fd_ = -1;
  } else if (!failure_) {
    failure_ = EBADF;
  }
  if (failure_ && reason) *reason = std::strerror(failure_);
  return failure_ == 0;
}

// ---------------------------------------------------------------- writing files

namespace {

// One row in the file's channel order (red, green, blue, then alpha when the format has
// it) and type: the bytes, 16-bit words scaled to the file's range, or floats, these
// multiplied by alpha where the file stores associated alpha.
template <typename T>
void FileRow(const HostImage& image, int y, int channels, T* dst) {
  using File = IntegerFile<T>;
  const auto* row = image.PixelRow<typename File::Pixel>(y);
  for (int x = 0; x < image.Width(); ++x, dst += channels) {
    const auto& p = row[x];
    dst[0] = File::ToFile(p.red);
    dst[1] = File::ToFile(p.green);
    dst[2] = File::ToFile(p.blue);
    if (channels == 4) dst[3] = File::ToFile(p.alpha);
  }
}

template <typename Pixel>
void FloatRow(const Pixel* row, int width, float full, bool premultiply, int channels, float* dst) {
  for (int x = 0; x < width; ++x, dst += channels) {
    const Pixel& p = row[x];
    float a, r, g, b;
    if constexpr (std::is_same_v<Pixel, PF_PixelFloat>) {
      a = p.alpha, r = p.red, g = p.green, b = p.blue;
    } else {
      a = p.alpha / full, r = p.red / full, g = p.green / full, b = p.blue / full;
    }
    if (premultiply) {
      r *= a;
      g *= a;
      b *= a;
    }
    dst[0] = r;
    dst[1] = g;
    dst[2] = b;
    if (channels == 4) dst[3] = a;
  }
}

void FileRow(const HostImage& image, int y, int channels, bool premultiply, float* dst) {
  switch (image.GetDepth()) {
    case Depth::k8:
      return FloatRow(image.PixelRow<PF_Pixel8>(y), image.Width(), 255.0f, premultiply, channels, dst);
    case Depth::k16:
      return FloatRow(image.PixelRow<PF_Pixel16>(y), image.Width(), 32768.0f, premultiply, channels, dst);
    case Depth::k32:
      return FloatRow(image.PixelRow<PF_PixelFloat>(y), image.Width(), 1.0f, premultiply, channels, dst);
  }
}

}  // namespace

bool WriteImageFile(const HostImage& image, const fs::path& path, std::string* error,
                    const std::function<bool()>& keep_going, bool* cancelled) {
  if (cancelled) *cancelled = false;
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Named(path) + ": " + reason;
    return false;
  };
  std::error_code ec;
  if (fs::is_directory(path, ec)) return fail("is a folder");
  // The rename would put a file in place of a device, a pipe or a socket (as root, even
  // in /dev); only regular files, or links to them, are replaced.
  fs::file_status target = fs::status(path, ec);
  if (fs::exists(target) && !fs::is_regular_file(target)) return fail("not a regular file");

  // Where the format allows, the library writes through a proxy of ours that checks
  // every write: some of its writers ignore a full disk and report success with a cut
  // file, and one ends the process on a failed write. Declared before the writer, which
  // may still use it while it is destroyed.
  std::optional<CheckedFileOutput> checked;
  auto out = ImageOutput::create(path.string());
  if (!out) {
    std::string message = OneLine(OIIO::geterror());
    return fail(message.empty() ? "no image format known for this file name" : message);
  }
  const std::string format = out->format_name();
  const bool alpha = out->supports("alpha") != 0;
  const int channels = alpha ? 4 : 3;
  const bool premultiply = alpha && format == "openexr";
  const int width = image.Width();
  const int height = image.Height();

  TypeDesc buffer_type;
  TypeDesc file_type;
  if (premultiply || image.GetDepth() == Depth::k32) {
    buffer_type = TypeDesc::FLOAT;
    // Half holds 8-bit values exactly enough to come back; 16-bit and float need float.
    file_type = image.GetDepth() == Depth::k8 && premultiply ? TypeDesc::HALF : TypeDesc::FLOAT;
    // PNG holds no float; left to itself OpenImageIO would store 8 bits, so ask for the
    // 16 it can hold.
    if (format == "png") file_type = TypeDesc::UINT16;
  } else if (image.GetDepth() == Depth::k16) {
    buffer_type = file_type = TypeDesc::UINT16;
  } else {
    buffer_type = file_type = TypeDesc::UINT8;
  }

  // Formats that cannot hold the depth take what they can (JPEG: 8 bits), and
  // OpenImageIO converts on the way.
  ImageSpec image_spec(width, height, channels, file_type);
  image_spec.alpha_channel = alpha ? 3 : -1;
  if (alpha && !premultiply) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  // TIFF is the interchange format of render pipelines, read far more often than it is
  // stored. The image library's default, Deflate, took 1.6 of the 2.6 s of a whole
  // 1920 x 1080 float render at Amount 0 on one core; uncompressed costs only the bytes.
  if (format == "tiff") image_spec.attribute("compression", "none");

  TempFileBeside temp(path);
  if (!temp.Ok()) {
    if (error) *error = temp.Error();
    return false;
  }
  if (out->supports("ioproxy")) {
    const int fd = ::open(temp.Path().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    checked.emplace(fd, temp.Path().string());
    if (!out->set_ioproxy(&*checked)) checked.reset();
  }
  // Through the proxy the writer never opens a file by its name, so it is given the
  // destination's: formats that store their own name (DPX) then name the file it
  // becomes, not the temporary one.
  const std::string open_name = checked ? path.string() : temp.Path().string();
  if (!out->open(open_name, image_spec)) return fail(OneLine(out->geterror()));

  // Rows go out a strip at a time, each converted into one small buffer: no file-sized
  // copy of the image. Strips are whole multiples of the file's own strips, so that the
  // writer stores each as it comes.
  const int file_strip = std::max(1, out->spec().get_int_attribute("tiff:RowsPerStrip", 1));
  const int strip = std::min(height, file_strip * std::max(1, 64 / file_strip));
  const size_t row_values = static_cast<size_t>(width) * channels;
  std::vector<uint8_t> buffer(row_values * buffer_type.size() * static_cast<size_t>(std::max(strip, 1)));
  bool written = true;
  // After a failed write the strips still go to the writer, which the proxy keeps from
  // noticing: some writers cannot stop part way without ending the process.
  for (int y0 = 0; y0 < height && written; y0 += strip) {
    const int y1 = std::min(height, y0 + strip);
    for (int y = y0; y < y1; ++y) {
      const size_t at = static_cast<size_t>(y - y0) * row_values;
      if (buffer_type == TypeDesc::FLOAT) {
        FileRow(image, y, channels, premultiply, reinterpret_cast<float*>(buffer.data()) + at);
      } else if (buffer_type == TypeDesc::UINT16) {
        FileRow(image, y, channels, reinterpret_cast<uint16_t*>(buffer.data()) + at);
      } else {
        FileRow(image, y, channels, buffer.data() + at);
      }
    }
    written = out->write_scanlines(y0, y1, 0, buffer_type, buffer.data());
  }
  std::string library_error;
  if (!written) library_error = OneLine(out->geterror());
  if (!out->close() && library_error.empty()) library_error = OneLine(out->geterror());
  out.reset();
  // The proxy's reason first: a failed write is the cause of whatever the writer then
  // made of the file.
  std::string reason;
  if (checked && !checked->Finish(&reason)) return fail(reason);
  if (!written || !library_error.empty()) return fail(library_error);
  if (keep_going && !keep_going()) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  return temp.Commit(error);
}

}  // namespace wispfield::cli
