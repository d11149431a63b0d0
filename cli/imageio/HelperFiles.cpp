#include "cli/imageio/HelperFiles.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace wispfield::cli {

namespace fs = std::filesystem;
using imageio::HelperProcess;
using imageio::Sample;
using imageio::StreamHeader;

namespace {

// Which stream channels feed red, green, blue and alpha (-1: none).
struct ChannelMap {
  int colour[3] = {-1, -1, -1};
  int alpha = -1;
};

ChannelMap MapChannels(const StreamHeader& header) {
  ChannelMap map;
  map.alpha = header.alpha_channel;
  int found = 0;
  for (int c = 0; c < header.channels && found < 3; ++c) {
    if (c == map.alpha || c == header.z_channel) continue;
    map.colour[found++] = c;
  }
  if (found == 1) map.colour[1] = map.colour[2] = map.colour[0];  // grey
  return map;
}

// The integer depths of files: their full scale, and how one of their values becomes
// the host's and back (16 bits: file 0..65535, host 0..32768).
template <typename T>
struct IntegerFile;
template <>
struct IntegerFile<uint8_t> {
  using Pixel = PF_Pixel8;
  static constexpr uint32_t kFull = 255;
  static A_u_char ToHost(uint32_t value) { return static_cast<A_u_char>(value); }
};
template <>
struct IntegerFile<uint16_t> {
  using Pixel = PF_Pixel16;
  static constexpr uint32_t kFull = 65535;
  static A_u_short ToHost(uint32_t value) { return FileToHost16(value); }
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

// The stream's rows into `image`, a strip at a time as they arrive.
template <typename T>
bool ReadRows(HelperProcess& helper, const StreamHeader& header, HostImage* image) {
  const ChannelMap map = MapChannels(header);
  const size_t row_bytes = header.RowBytes();
  const int strip = static_cast<int>(std::clamp<size_t>((size_t{4} << 20) / row_bytes, 1, 64));
  std::vector<T> data(row_bytes / sizeof(T) * static_cast<size_t>(strip));
  std::vector<PF_PixelFloat> floats;
  if constexpr (std::is_same_v<T, float>) {
    if (image->GetDepth() != Depth::k32) floats.resize(static_cast<size_t>(header.width));
  }
  const auto read = [&](void* buffer, size_t size) { return helper.Read(buffer, size); };
  for (int y0 = 0; y0 < header.height; y0 += strip) {
    const int y1 = std::min(header.height, y0 + strip);
    if (!imageio::ReadExactly(read, data.data(), row_bytes * static_cast<size_t>(y1 - y0))) return false;
    for (int y = y0; y < y1; ++y) {
      const T* row = data.data() + row_bytes / sizeof(T) * static_cast<size_t>(y - y0);
      if constexpr (!std::is_same_v<T, float>) {
        HostRow(row, header.width, header.channels, map, header.associated,
                image->PixelRow<typename IntegerFile<T>::Pixel>(y));
      } else if (floats.empty()) {
        HostRow(row, header.width, header.channels, map, header.associated,
                image->PixelRow<PF_PixelFloat>(y));
      } else {
        HostRow(row, header.width, header.channels, map, header.associated, floats.data());
        image->SetFloatRow(y, floats.data());
      }
    }
  }
  return true;
}

// One host row as red, green, blue, alpha: the host's own values (16 bits at its scale
// of 32768, which the stream says).
template <typename Pixel, typename T>
void StreamRow(const Pixel* row, int width, T* dst) {
  for (int x = 0; x < width; ++x, dst += 4) {
    dst[0] = row[x].red;
    dst[1] = row[x].green;
    dst[2] = row[x].blue;
    dst[3] = row[x].alpha;
  }
}

template <typename Pixel, typename T>
bool WriteRows(HelperProcess& helper, const HostImage& image) {
  const int width = image.Width();
  const int strip = std::clamp((4 << 20) / std::max(1, width * 4 * static_cast<int>(sizeof(T))), 1, 64);
  std::vector<T> data(static_cast<size_t>(width) * 4 * static_cast<size_t>(strip));
  for (int y0 = 0; y0 < image.Height(); y0 += strip) {
    const int y1 = std::min(image.Height(), y0 + strip);
    for (int y = y0; y < y1; ++y) {
      StreamRow(image.PixelRow<Pixel>(y), width, data.data() + static_cast<size_t>(y - y0) * width * 4);
    }
    if (!helper.Write(data.data(), static_cast<size_t>(y1 - y0) * width * 4 * sizeof(T))) return false;
  }
  return true;
}

std::vector<std::string> CommonArgs(const char* command, int threads, const imageio::HelperLimits& limits) {
  return {command, "--threads", std::to_string(std::max(0, threads)), "--memory",
          std::to_string(limits.memory_mib)};
}

}  // namespace

std::optional<HelperRead> ReadWithHelper(const fs::path& path, std::optional<Depth> depth, int threads,
                                         const imageio::HelperLimits& limits,
                                         const std::function<bool()>& cancelled, std::string* reason) {
  std::vector<std::string> args = CommonArgs("decode", threads, limits);
  if (depth) {
    args.push_back("--depth");
    args.push_back(std::to_string(static_cast<int>(*depth)));
  }
  // After "--" the name is a name, whatever it starts with.
  args.push_back("--");
  args.push_back(path.string());
  HelperProcess helper(args, true, false, -1, limits, "decoder", cancelled);
  if (!helper.Started()) {
    *reason = helper.StartError();
    return std::nullopt;
  }
  // A refusal or a crash is told by how the helper ended; what the stream itself says
  // is wrong counts only when the helper claims success.
  auto fail = [&](const std::string& stream_error) -> std::optional<HelperRead> {
    HelperProcess::Outcome outcome = helper.Finish();
    *reason = outcome.ok ? stream_error : outcome.reason;
    return std::nullopt;
  };
  auto header = std::make_shared<StreamHeader>();
  std::string error;
  if (!imageio::ParseHeader([&](void* buffer, size_t size) { return helper.Read(buffer, size); },
                            header.get(), &error)) {
    return fail("the image helper's stream is damaged: " + error);
  }
  if (depth && header->sample != Sample::kFloat &&
      static_cast<int>(*depth) != (header->sample == Sample::kUint8 ? 8 : 16)) {
    return fail("the image helper sent another depth than asked");
  }
  const Depth target = depth.value_or(header->sample == Sample::kUint8    ? Depth::k8
                                      : header->sample == Sample::kUint16 ? Depth::k16
                                                                          : Depth::k32);
  // Within the limits, a float image of more than about 134 million pixels still needs
  // more than one host world holds.
  if (!minihost::World::Fits(header->width, header->height, HostDepth(target))) {
    helper.Finish();
    *reason = std::to_string(header->width) + " x " + std::to_string(header->height) + " at " +
              std::to_string(static_cast<int>(target)) +
              " bits a channel is more than the 2 GiB a host world can hold";
    return std::nullopt;
  }
  HelperRead read{HostImage(header->width, header->height, target), nullptr};
  bool rows = false;
  switch (header->sample) {
    case Sample::kUint8:
      rows = ReadRows<uint8_t>(helper, *header, &read.image);
      break;
    case Sample::kUint16:
      rows = ReadRows<uint16_t>(helper, *header, &read.image);
      break;
    case Sample::kFloat:
      rows = ReadRows<float>(helper, *header, &read.image);
      break;
  }
  if (!rows) return fail("the image helper's stream ended early");
  HelperProcess::Outcome outcome = helper.Finish();
  if (!outcome.ok) {
    *reason = outcome.reason;
    return std::nullopt;
  }
  read.origin = std::move(header);
  return read;
}

bool WriteWithHelper(const HostImage& image, const fs::path& name, int fd, const FileOrigin* origin,
                     int threads, const imageio::HelperLimits& limits, const std::function<bool()>& cancelled,
                     bool* was_cancelled, std::string* reason) {
  *was_cancelled = false;
  std::vector<std::string> args = CommonArgs("encode", threads, limits);
  args.push_back("--");
  args.push_back(name.string());
  HelperProcess helper(args, false, true, fd, limits, "encoder", cancelled);
  if (!helper.Started()) {
    *reason = helper.StartError();
    return false;
  }
  StreamHeader header;
  if (origin) {
    header = *origin;
    header.z_channel = -1;
    header.associated = false;
    // Windows of another size (a downsampled render) no longer apply.
    if (origin->width != image.Width() || origin->height != image.Height()) {
      header.x = header.y = header.full_x = header.full_y = header.full_width = header.full_height = 0;
    }
  }
  header.width = image.Width();
  header.height = image.Height();
  header.channels = 4;
  header.channel_names = {"R", "G", "B", "A"};
  header.alpha_channel = 3;
  header.sample = image.GetDepth() == Depth::k8    ? Sample::kUint8
                  : image.GetDepth() == Depth::k16 ? Sample::kUint16
                                                   : Sample::kFloat;
  header.full16 = 32768;
  const std::string head = imageio::SerializeHeader(header);
  bool sent = helper.Write(head.data(), head.size());
  if (sent) {
    switch (image.GetDepth()) {
      case Depth::k8:
        sent = WriteRows<PF_Pixel8, uint8_t>(helper, image);
        break;
      case Depth::k16:
        sent = WriteRows<PF_Pixel16, uint16_t>(helper, image);
        break;
      case Depth::k32:
        sent = WriteRows<PF_PixelFloat, float>(helper, image);
        break;
    }
  }
  helper.CloseInput();
  // Whatever stopped the stream, how the helper ended says more.
  HelperProcess::Outcome outcome = helper.Finish();
  *was_cancelled = outcome.cancelled;
  if (!outcome.ok) {
    *reason = outcome.reason;
    return false;
  }
  if (!sent) {
    *reason = "the image helper stopped reading";
    return false;
  }
  return true;
}

}  // namespace wispfield::cli
