/*
 * Makes the pixels the tests feed to the tool and reads back what it wrote, so results can be
 * compared byte by byte. Generated or loaded pixels sit in a RawImage, which WriteRaw and ReadRaw
 * exchange with files and the two World functions exchange with the host's pixel layout. A
 * reference render therefore goes from RawImage to World, through ReferenceHost, and back, and
 * FirstDifference sets it against the tool's file. Failures to read or write image pixels throw,
 * which ends the test there.
 */
#include "tests/cli/TestImages.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wispfield::cli::testing {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

namespace {

// Declared without a body: a pixel type needs its own specialization below before WriteRaw or
// ReadRaw can be built for it.
template <typename T>
TypeDesc TypeOf();
template <>
TypeDesc TypeOf<uint8_t>() {
  return TypeDesc::UINT8;
}
template <>
TypeDesc TypeOf<uint16_t>() {
  return TypeDesc::UINT16;
}
template <>
TypeDesc TypeOf<float>() {
  return TypeDesc::FLOAT;
}

}  // namespace

template <typename T>
void WriteRaw(const fs::path& path, const RawImage<T>& image, TypeDesc file_type, bool associated) {
  auto out = OIIO::ImageOutput::create(path.string());
  if (!out) throw std::runtime_error("no writer for " + path.string());
  OIIO::ImageSpec image_spec(image.width, image.height, image.channels, file_type);
  // The alpha index is the last channel: 1 for two channels, 3 for four. One or three channels
  // give -1, OpenImageIO's mark for no alpha.
  image_spec.alpha_channel = image.channels == 2 || image.channels == 4 ? image.channels - 1 : -1;
  if (!associated) image_spec.attribute("oiio:UnassociatedAlpha", 1);
  // The steps stop at the first failure. Closing is checked too, since a writer may put data on
  // disk only then.
  if (!out->open(path.string(), image_spec) || !out->write_image(TypeOf<T>(), image.data.data()) ||
      !out->close()) {
    throw std::runtime_error("cannot write " + path.string() + ": " + out->geterror());
  }
}

template <typename T>
RawImage<T> ReadRaw(const fs::path& path) {
  OIIO::ImageSpec config;
  // Without this hint OpenImageIO multiplies colour by alpha while reading, which would change the
  // stored values under partly transparent pixels.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + OIIO::geterror());
  RawImage<T> image;
  image.width = in->spec().width;
  image.height = in->spec().height;
  image.channels = in->spec().nchannels;
  // Widened to size_t before multiplying, so the product is not computed in int.
  image.data.resize(static_cast<size_t>(image.width) * image.height * image.channels);
  if (!in->read_image(0, 0, 0, image.channels, TypeOf<T>(), image.data.data())) {
    throw std::runtime_error("cannot read " + path.string() + ": " + in->geterror());
  }
  return image;
}

// The template bodies live in this source file, so other files can link only to the types
// instantiated here. A new pixel type needs a line in both groups and a TypeOf specialization.
template void WriteRaw<uint8_t>(const fs::path&, const RawImage<uint8_t>&, TypeDesc, bool);
template void WriteRaw<uint16_t>(const fs::path&, const RawImage<uint16_t>&, TypeDesc, bool);
template void WriteRaw<float>(const fs::path&, const RawImage<float>&, TypeDesc, bool);
template RawImage<uint8_t> ReadRaw<uint8_t>(const fs::path&);
template RawImage<uint16_t> ReadRaw<uint16_t>(const fs::path&);
template RawImage<float> ReadRaw<float>(const fs::path&);

// Returns an empty string when the file cannot be opened, and then leaves `type` and `channels` as
// the caller set them.
std::string FileFormat(const fs::path& path, TypeDesc* type, int* channels) {
  auto in = OIIO::ImageInput::open(path.string());
  if (!in) return {};
  if (type) *type = in->spec().format;
  if (channels) *channels = in->spec().nchannels;
  return in->format_name();
}

RawImage<uint8_t> NoiseRgba8(int width, int height, uint32_t seed) {
  RawImage<uint8_t> image{width, height, 4, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // Xorshift stays at zero once its state is zero; the added 1 makes seed 0 start from state 1.
  uint32_t state = seed * 2654435761u + 1u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) image.At(x, y, c) = static_cast<uint8_t>(next());
      uint32_t kind = next() % 8;
      // Of the eight kinds, 0 gives alpha 0, 1 to 3 a random alpha and 4 to 7 opaque. Only kinds 1
      // to 3 draw another number, so each pixel depends on those before it and the loop order is
      // part of the result.
      image.At(x, y, 3) = kind == 0 ? 0 : kind < 4 ? static_cast<uint8_t>(next()) : 255;
    }
  }
  return image;
}

RawImage<uint8_t> SmoothMap8(int width, int height) {
  RawImage<uint8_t> image{width, height, 3, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = static_cast<double>(x) / width, v = static_cast<double>(y) / height;
      // The wave spans 0.5 to 254.5, so the cast stays within a byte. At x = 0, red is 127.5 + 127
      // * sin(1), about 234.4, stored as 234.
      image.At(x, y, 0) = static_cast<uint8_t>(127.5 + 127 * std::sin(6.0 * u + 1.0));
      image.At(x, y, 1) = static_cast<uint8_t>(127.5 + 127 * std::cos(5.0 * v));
      image.At(x, y, 2) = static_cast<uint8_t>(127.5 + 127 * std::sin(4.0 * (u + v)));
    }
  }
  return image;
}

minihost::World WorldFromRgba8(const RawImage<uint8_t>& image) {
  minihost::World world(image.width, image.height, minihost::Depth::k8);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Images without a fourth channel become opaque. At least three channels are needed, as red,
      // green and blue are read regardless.
      uint8_t alpha = image.channels == 4 ? image.At(x, y, 3) : 255;
      // PF_Pixel8 holds alpha first, while the file order has it last.
      world.At<PF_Pixel8>(x, y) = {alpha, image.At(x, y, 0), image.At(x, y, 1), image.At(x, y, 2)};
    }
  }
  return world;
}

RawImage<uint8_t> Rgba8FromWorld(const minihost::World& world) {
  RawImage<uint8_t> image{world.width(), world.height(), 4,
                          std::vector<uint8_t>(static_cast<size_t>(world.width()) * world.height() * 4)};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const PF_Pixel8& p = world.At<PF_Pixel8>(x, y);
      image.At(x, y, 0) = p.red;
      image.At(x, y, 1) = p.green;
      image.At(x, y, 2) = p.blue;
      image.At(x, y, 3) = p.alpha;
    }
  }
  return image;
}

// The host is built from the module's entry point, so `module` has to stay declared before `host`:
// members are built in that order and destroyed in reverse.
ReferenceHost::ReferenceHost() : module(WISPFIELD_MODULE_PATH), host(module.entry()) {
  if (host.GlobalSetup() != PF_Err_NONE || host.ParamsSetup() != PF_Err_NONE) {
    throw std::runtime_error("the module did not set up");
  }
}

std::string FirstDifference(const RawImage<uint8_t>& expected, const RawImage<uint8_t>& actual) {
  std::ostringstream text;
  // Sizes are compared first because the loops below index both images by the expected one's
  // dimensions.
  if (expected.width != actual.width || expected.height != actual.height ||
      expected.channels != actual.channels) {
    text << "size " << actual.width << "x" << actual.height << "x" << actual.channels << ", expected "
         << expected.width << "x" << expected.height << "x" << expected.channels;
    return text.str();
  }
  for (int y = 0; y < expected.height; ++y) {
    for (int x = 0; x < expected.width; ++x) {
      for (int c = 0; c < expected.channels; ++c) {
        if (expected.At(x, y, c) != actual.At(x, y, c)) {
          // Converted to int, as a stream would print a uint8_t as a character.
          text << "pixel (" << x << ", " << y << ") channel " << c << ": " << int(actual.At(x, y, c))
               << ", expected " << int(expected.At(x, y, c));
          return text.str();
        }
      }
    }
  }
  return {};
}

// Binary mode keeps line endings exactly as given.
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace wispfield::cli::testing
