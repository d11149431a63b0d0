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
#include <random>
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

// Stores all of `bytes` in the file, flushed to the disk. A full disk, a file-size
// limit or any other failure is reported instead of leaving a cut file behind.
bool WriteAllBytes(const fs::path& path, const std::vector<unsigned char>& bytes, std::string* reason) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *reason = std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
    *reason = std::strerror(errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::optional<HostImage> ReadImageFile(const fs::path& path, std::optional<Depth> depth, ImageHeader* header,
                                       std::string* error) {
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
  if (header) *header = {image_spec.width, image_spec.height, image_spec.nchannels, file_depth, format};

  const ChannelMap map = MapChannels(image_spec);
  const bool associated =
      map.alpha >= 0 &&
      (format == "openexr" ||
       (HonoursAssociationHint(format) && image_spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0));
  const int channels = map.end;

  HostImage image(image_spec.width, image_spec.height, target);
  const int width = image_spec.width;

  // Rows arrive in strips, each converted as it comes: no second copy of the whole
  // image, and a file that ends early fails after reading what it holds. Tiled files
  // are read by whole rows of tiles.
  const int tile_rows = image_spec.tile_width > 0 ? std::max(1, image_spec.tile_height) : 1;
  const int strip = tile_rows * std::max(1, 64 / tile_rows);
  auto read_strips = [&](TypeDesc type, auto* buffer_type, auto&& convert) -> bool {
    using T = std::remove_pointer_t<decltype(buffer_type)>;
    std::vector<T> data(static_cast<size_t>(width) * channels *
                        static_cast<size_t>(std::min(strip, image_spec.height)));
    for (int y0 = 0; y0 < image_spec.height; y0 += strip) {
      const int y1 = std::min(image_spec.height, y0 + strip);
      bool ok = image_spec.tile_width > 0 ? in->read_tiles(0, 0, image_spec.x, image_spec.x + width,
                                                           image_spec.y + y0, image_spec.y + y1, image_spec.z,
                                                           image_spec.z + 1, 0, channels, type, data.data())
                                          : in->read_scanlines(0, 0, image_spec.y + y0, image_spec.y + y1,
                                                               image_spec.z, 0, channels, type, data.data());
      if (!ok) return false;
      for (int y = y0; y < y1; ++y) {
        const T* row = data.data() + static_cast<size_t>(y - y0) * width * channels;
        for (int x = 0; x < width; ++x) convert(x, y, row + static_cast<size_t>(x) * channels);
      }
    }
    return true;
  };
  auto channel = [&](const auto* pixel, int index, auto missing) {
    return index < 0 ? missing : pixel[index];
  };

  bool ok = false;
  if (target == file_depth && target == Depth::k8) {
    ok = read_strips(TypeDesc::UINT8, static_cast<uint8_t*>(nullptr), [&](int x, int y, const uint8_t* p) {
      uint32_t a = channel(p, map.alpha, uint8_t{255});
      uint32_t c[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = channel(p, map.colour[k], uint8_t{0});
        if (associated) c[k] = a == 0 ? 0 : std::min<uint32_t>(255, (c[k] * 255 + a / 2) / a);
      }
      image.PixelRow<PF_Pixel8>(y)[x] = {static_cast<A_u_char>(a), static_cast<A_u_char>(c[0]),
                                         static_cast<A_u_char>(c[1]), static_cast<A_u_char>(c[2])};
    });
  } else if (target == file_depth && target == Depth::k16) {
    ok = read_strips(TypeDesc::UINT16, static_cast<uint16_t*>(nullptr), [&](int x, int y, const uint16_t* p) {
      uint32_t a = channel(p, map.alpha, uint16_t{65535});
      uint32_t c[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = channel(p, map.colour[k], uint16_t{0});
        if (associated) {
          c[k] = a == 0
                     ? 0
                     : static_cast<uint32_t>(std::min<uint64_t>(65535, (uint64_t{c[k]} * 65535 + a / 2) / a));
        }
      }
      image.PixelRow<PF_Pixel16>(y)[x] = {FileToHost16(a), FileToHost16(c[0]), FileToHost16(c[1]),
                                          FileToHost16(c[2])};
    });
  } else {
    ok = read_strips(TypeDesc::FLOAT, static_cast<float*>(nullptr), [&](int x, int y, const float* p) {
      float a = channel(p, map.alpha, 1.0f);
      float c[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = channel(p, map.colour[k], 0.0f);
        // Where alpha is 0 the colour is left as stored, as there is nothing to divide.
        if (associated && a != 0.0f) c[k] = c[k] / a;
      }
      image.SetFloat(x, y, PF_PixelFloat{a, c[0], c[1], c[2]});
    });
  }
  if (!ok) {
    std::string message = OneLine(in->geterror());
    return fail(message.empty() ? "the file ends early or is damaged" : message);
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
  int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) {
    if (error) *error = "cannot write " + Named(destination_) + ": " + std::strerror(errno);
    return false;
  }
  committed_ = true;
  return true;
}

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

  // The file is encoded in memory where the format allows and then stored with every
  // write checked: some of the library's writers ignore a full disk and report success
  // with a cut file, and one ends the process on a failed write. Declared before the
  // writer, which may still use it while it is destroyed.
  std::vector<unsigned char> encoded;
  OIIO::Filesystem::IOVecOutput memory(encoded);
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
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height) * channels;

  std::vector<uint8_t> bytes;
  std::vector<uint16_t> words;
  std::vector<float> floats;
  TypeDesc buffer_type;
  TypeDesc file_type;
  const void* buffer = nullptr;

  auto put = [channels](auto* dst, size_t i, auto a, auto r, auto g, auto b) {
    dst[i * channels + 0] = r;
    dst[i * channels + 1] = g;
    dst[i * channels + 2] = b;
    if (channels == 4) dst[i * channels + 3] = a;
  };

  if (premultiply || image.GetDepth() == Depth::k32) {
    floats.resize(count);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        PF_PixelFloat p = image.GetFloat(x, y);
        if (premultiply) {
          p.red *= p.alpha;
          p.green *= p.alpha;
          p.blue *= p.alpha;
        }
        put(floats.data(), static_cast<size_t>(y) * width + x, p.alpha, p.red, p.green, p.blue);
      }
    }
    buffer_type = TypeDesc::FLOAT;
    buffer = floats.data();
    // Half holds 8-bit values exactly enough to come back; 16-bit and float need float.
    file_type = image.GetDepth() == Depth::k8 && premultiply ? TypeDesc::HALF : TypeDesc::FLOAT;
    // PNG holds no float; left to itself OpenImageIO would store 8 bits, so ask for the
    // 16 it can hold.
    if (format == "png") file_type = TypeDesc::UINT16;
  } else if (image.GetDepth() == Depth::k16) {
    words.resize(count);
    for (int y = 0; y < height; ++y) {
      const PF_Pixel16* row = image.PixelRow<PF_Pixel16>(y);
      for (int x = 0; x < width; ++x) {
        const PF_Pixel16& p = row[x];
        put(words.data(), static_cast<size_t>(y) * width + x, HostToFile16(p.alpha), HostToFile16(p.red),
            HostToFile16(p.green), HostToFile16(p.blue));
      }
    }
    buffer_type = file_type = TypeDesc::UINT16;
    buffer = words.data();
  } else {
    bytes.resize(count);
    for (int y = 0; y < height; ++y) {
      const PF_Pixel8* row = image.PixelRow<PF_Pixel8>(y);
      for (int x = 0; x < width; ++x) {
        const PF_Pixel8& p = row[x];
        put(bytes.data(), static_cast<size_t>(y) * width + x, p.alpha, p.red, p.green, p.blue);
      }
    }
    buffer_type = file_type = TypeDesc::UINT8;
    buffer = bytes.data();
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
  const bool in_memory = out->supports("ioproxy") != 0 && out->set_ioproxy(&memory);
  if (!out->open(temp.Path().string(), image_spec)) return fail(OneLine(out->geterror()));
  if (!out->write_image(buffer_type, buffer)) return fail(OneLine(out->geterror()));
  if (!out->close()) return fail(OneLine(out->geterror()));
  out.reset();
  std::string reason;
  if (in_memory && !WriteAllBytes(temp.Path(), encoded, &reason)) return fail(reason);
  if (keep_going && !keep_going()) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  return temp.Commit(error);
}

}  // namespace wispfield::cli
