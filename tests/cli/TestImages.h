// Image files for the tool's tests, written and read straight through OpenImageIO (not
// through the tool's own reader and writer), and the module driven through our host for
// reference renders.
#pragma once

#include <OpenImageIO/imageio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "minihost/Host.h"
#include "minihost/Module.h"
#include "minihost/World.h"
#include "protocol/Protocol.h"

namespace wispfield::cli::testing {

// Interleaved channels as stored in the file, first row first.
template <typename T>
struct RawImage {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<T> data;
  T& At(int x, int y, int c) { return data[(static_cast<size_t>(y) * width + x) * channels + c]; }
  const T& At(int x, int y, int c) const { return data[(static_cast<size_t>(y) * width + x) * channels + c]; }
};

// Writes the pixels with OpenImageIO. `file_type` is the type stored (UINT8, UINT16,
// HALF, FLOAT); the alpha channel, when `channels` is 2 or 4, is the last one, and is
// marked unassociated unless `associated`.
template <typename T>
void WriteRaw(const std::filesystem::path& path, const RawImage<T>& image, OIIO::TypeDesc file_type,
              bool associated = false);

// Reads with alpha as stored ("oiio:UnassociatedAlpha" hint), converted to T.
template <typename T>
RawImage<T> ReadRaw(const std::filesystem::path& path);

// The stored channel type and format name of a file.
std::string FileFormat(const std::filesystem::path& path, OIIO::TypeDesc* type = nullptr,
                       int* channels = nullptr);

// Deterministic noise with semi-transparent and fully transparent pixels among the
// opaque ones: 8-bit RGBA.
RawImage<uint8_t> NoiseRgba8(int width, int height, uint32_t seed);
// A smooth 8-bit RGB map (bumps in every colour).
RawImage<uint8_t> SmoothMap8(int width, int height);

// 8-bit RGBA file pixels as a host world and back.
minihost::World WorldFromRgba8(const RawImage<uint8_t>& image);
RawImage<uint8_t> Rgba8FromWorld(const minihost::World& world);

// The built module, set up as a host sets it up (global setup, parameter setup).
struct ReferenceHost {
  ReferenceHost();
  minihost::Module module;
  minihost::Host host;
};

// "" when equal; else the first differing pixel and both values.
std::string FirstDifference(const RawImage<uint8_t>& expected, const RawImage<uint8_t>& actual);

void WriteText(const std::filesystem::path& path, const std::string& text);
std::string ReadText(const std::filesystem::path& path);

}  // namespace wispfield::cli::testing
