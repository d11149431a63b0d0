#include "cli/files/GeneralFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <vector>

#include "cli/Interrupt.h"
#include "cli/files/FileText.h"
#include "cli/files/PixelConversion.h"
#include "cli/files/SafeOutput.h"
#include "cli/imageio/HelperProcess.h"
#include "cli/imageio/Stream.h"
#include "minihost/World.h"

namespace wispfield::cli {

namespace fs = std::filesystem;
using imageio::HelperProcess;
using imageio::HelperSession;
using imageio::Reply;
using imageio::Sample;
using imageio::StreamHeader;

namespace {

// The threads the image helper may use, from --threads (0: as many as help).
std::atomic<int> g_helper_threads{0};
// The session of the ImageHelperScope that lives, if one does.
std::atomic<HelperSession*> g_session{nullptr};

// The run's helper, or one for this file alone when no scope holds one.
class SessionInUse {
 public:
  SessionInUse() : session_(g_session.load()) {
    if (session_ == nullptr) session_ = &own_.emplace(false);
  }
  HelperSession& operator*() { return *session_; }
  HelperSession* operator->() { return session_; }

 private:
  std::optional<HelperSession> own_;
  HelperSession* session_;
};

bool Interrupted() { return InterruptGuard::Interrupted(); }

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

ChannelMap MapChannels(const StreamHeader& header) {
  ChannelMap map;
  map.alpha = header.alpha_channel;
  int found = 0;
  for (int c = 0; c < header.channels && found < 3; ++c) {
    if (c == map.alpha || c == header.z_channel) continue;
    map.colour[found++] = c;
  }
  if (found == 1) map.colour[1] = map.colour[2] = map.colour[0];  // grey
  for (int c : map.colour) map.end = std::max(map.end, c + 1);
  map.end = std::max(map.end, map.alpha + 1);
  return map;
}

SampleType TypeOfName(const std::string& name) {
  if (name == "uint8") return SampleType::kUInt8;
  if (name == "uint16") return SampleType::kUInt16;
  if (name == "uint32") return SampleType::kUInt32;
  if (name == "half") return SampleType::kHalf;
  return SampleType::kFloat;
}

// What the helper said of a file, as every reader of the tool says it.
std::shared_ptr<const SourceFile> SourceOf(const StreamHeader& stream, const ChannelMap& map, Depth depth) {
  auto source = std::make_shared<SourceFile>();
  FileHeader& header = source->header;
  header.format = stream.format;
  header.data = {stream.x, stream.y, stream.width, stream.height};
  header.display = stream.full_width > 0 && stream.full_height > 0
                       ? Window{stream.full_x, stream.full_y, stream.full_width, stream.full_height}
                       : header.data;
  const SampleType type = TypeOfName(stream.file_type);
  for (int c = 0; c < stream.channels; ++c) {
    header.channels.push_back(
        {c < static_cast<int>(stream.channel_names.size()) ? stream.channel_names[c] : "", type});
  }
  header.red = map.colour[0];
  header.green = map.colour[1];
  header.blue = map.colour[2];
  header.alpha = map.alpha;
  header.associated = stream.associated;
  // Attributes in the image library's terms mean something only to the helper: a file
  // of a format the tool writes itself (a TIFF variant it leaves to the helper to read)
  // gets its writer's own, not these.
  if (CodecOfFormat(stream.format) == nullptr) {
    for (const imageio::Attribute& a : stream.attributes) {
      header.attributes.push_back({a.name, a.type, std::vector<uint8_t>(a.value.begin(), a.value.end())});
    }
  }
  source->depth = depth;
  return source;
}

// The reverse, for the helper writing a file from it.
void FromSource(const SourceFile& source, StreamHeader* stream) {
  const FileHeader& header = source.header;
  stream->format = header.format;
  stream->x = header.data.x;
  stream->y = header.data.y;
  stream->full_x = header.display.x;
  stream->full_y = header.display.y;
  stream->full_width = header.display.width;
  stream->full_height = header.display.height;
  const int first = header.red >= 0 ? header.red : header.alpha;
  if (first >= 0 && first < static_cast<int>(header.channels.size())) {
    stream->file_type = SampleTypeName(header.channels[static_cast<size_t>(first)].type);
  }
  stream->file_channels = static_cast<int>(header.channels.size());
  stream->file_alpha = header.alpha >= 0;
  for (const Attribute& a : header.attributes) {
    if (a.name == "oiio:BitsPerSample" && a.type == "int" && a.value.size() == sizeof(int)) {
      std::memcpy(&stream->bits, a.value.data(), sizeof(int));
    }
    stream->attributes.push_back({a.name, a.type, std::string(a.value.begin(), a.value.end())});
  }
}

// The stream's rows into `image`, a strip at a time as they arrive.
template <typename T>
bool ReadRows(HelperProcess& helper, const StreamHeader& header, const ChannelMap& map, HostImage* image) {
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

// Whether every pixel is grey, and whether every one is opaque (alpha at `full`).
template <typename Pixel>
void Survey(const HostImage& image, decltype(Pixel::alpha) full, bool* grey, bool* opaque) {
  *grey = *opaque = true;
  for (int y = 0; y < image.Height() && (*grey || *opaque); ++y) {
    const Pixel* row = image.PixelRow<Pixel>(y);
    for (int x = 0; x < image.Width(); ++x) {
      *grey = *grey && row[x].red == row[x].green && row[x].green == row[x].blue;
      *opaque = *opaque && row[x].alpha == full;
    }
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

// The helper's answer once a file is through: nothing when it is done, else the reason.
std::optional<std::string> Verdict(HelperProcess& helper, std::string* reason) {
  Reply reply;
  if (!imageio::ParseReply([&](void* buffer, size_t size) { return helper.Read(buffer, size); }, &reply,
                           reason)) {
    *reason = "the image helper's reply is damaged: " + *reason;
    return std::nullopt;
  }
  if (reply.kind == Reply::Kind::kRefused) return reply.message;
  if (reply.kind != Reply::Kind::kDone) {
    *reason = "the image helper's reply is out of step";
    return std::nullopt;
  }
  return std::string();
}

}  // namespace

void LimitImageLibraryThreads(int threads) { g_helper_threads.store(std::max(0, threads)); }

ImageHelperScope::ImageHelperScope() : session_(std::make_unique<HelperSession>(true)) {
  HelperSession* none = nullptr;
  g_session.compare_exchange_strong(none, session_.get());
}

ImageHelperScope::~ImageHelperScope() {
  HelperSession* mine = session_.get();
  g_session.compare_exchange_strong(mine, nullptr);
}

std::optional<HostImage> ReadWithImageLibrary(const fs::path& path, std::optional<Depth> depth,
                                              ImageHeader* header, std::string* error, int threads,
                                              std::shared_ptr<const SourceFile>* source) {
  auto fail = [&](const std::string& reason) -> std::optional<HostImage> {
    if (error) *error = "cannot read " + Named(path) + ": " + reason;
    return std::nullopt;
  };
  std::string reason;
  if (!CheckFileAccess(path, &reason)) return fail(reason);
  imageio::HelperLimits limits;
  if (!imageio::LimitsFromEnvironment(&limits, &reason)) return fail(reason);

  const int helper_threads = threads > 0 ? threads : g_helper_threads.load();
  SessionInUse session;
  auto lease = session->Acquire(limits, helper_threads, &reason);
  if (!lease) return fail(reason);
  HelperProcess& helper = **lease;
  helper.BeginFile("decoder", limits.time, Interrupted);
  // A refusal or a crash is told by how the helper ended; what the stream itself says
  // is wrong counts only when the helper has nothing to add. Either way this helper
  // serves no more files.
  auto failed = [&](const std::string& stream_error) {
    HelperProcess::Outcome outcome = helper.Finish();
    return fail(outcome.ok ? stream_error : outcome.reason);
  };
  const auto read = [&](void* buffer, size_t size) { return helper.Read(buffer, size); };
  imageio::Request request{"decode", path.string(), depth ? static_cast<int>(*depth) : 0, helper_threads};
  const std::string asked = imageio::SerializeRequest(request);
  if (!helper.Write(asked.data(), asked.size())) return failed("the image helper takes no request");
  Reply reply;
  if (!imageio::ParseReply(read, &reply, &reason))
    return failed("the image helper's reply is damaged: " + reason);
  if (reply.kind == Reply::Kind::kRefused) return fail(reply.message);
  if (reply.kind != Reply::Kind::kImage) return failed("the image helper's reply is out of step");
  StreamHeader stream;
  if (!imageio::ParseHeader(read, &stream, &reason)) {
    return failed("the image helper's stream is damaged: " + reason);
  }
  const Depth file_depth = stream.file_type == "uint8"    ? Depth::k8
                           : stream.file_type == "uint16" ? Depth::k16
                                                          : Depth::k32;
  const Depth target = depth.value_or(file_depth);
  const Sample expected = target == file_depth && target == Depth::k8    ? Sample::kUint8
                          : target == file_depth && target == Depth::k16 ? Sample::kUint16
                                                                         : Sample::kFloat;
  if (stream.sample != expected) return failed("the image helper's stream is not of the depth asked");
  const ChannelMap map = MapChannels(stream);
  if (map.colour[0] < 0 && map.alpha < 0) {
    std::string names;
    for (const std::string& name : stream.channel_names) names += (names.empty() ? "" : ", ") + name;
    return failed("no colour or alpha channel among its channels (" + names + ")");
  }
  if (!CheckImageSize(stream.width, stream.height, target, &reason)) return failed(reason);
  HostImage image(stream.width, stream.height, target);
  bool rows = false;
  switch (stream.sample) {
    case Sample::kUint8:
      rows = ReadRows<uint8_t>(helper, stream, map, &image);
      break;
    case Sample::kUint16:
      rows = ReadRows<uint16_t>(helper, stream, map, &image);
      break;
    case Sample::kFloat:
      rows = ReadRows<float>(helper, stream, map, &image);
      break;
  }
  if (!rows) return failed("the image helper's stream ended early");
  const std::optional<std::string> verdict = Verdict(helper, &reason);
  if (!verdict) return failed(reason);
  if (!verdict->empty()) return fail(*verdict);
  if (header) *header = {stream.width, stream.height, stream.channels, file_depth, stream.format};
  if (source) *source = SourceOf(stream, map, target);
  return image;
}

bool ImageLibraryWrites(const fs::path& path) {
  // The library picks a writer by the name's extension alone; its list of them was
  // taken from the helper when the tool was built, with the same library.
  static constexpr const char* kExtensions[] = {
#include "ImageLibraryExtensions.inc"
  };
  std::string extension = path.extension().string();
  if (extension.size() < 2) return false;
  extension.erase(0, 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kExtensions), std::end(kExtensions), extension) != std::end(kExtensions);
}

bool WriteWithImageLibrary(const HostImage& image, const fs::path& path, std::string* error,
                           const std::function<bool()>& keep_going, bool* cancelled, const SourceFile* source,
                           bool no_clobber) {
  if (cancelled) *cancelled = false;
  auto fail = [&](const std::string& reason) {
    if (error) *error = "cannot write " + Named(path) + ": " + reason;
    return false;
  };
  std::string reason;
  imageio::HelperLimits limits;
  if (!imageio::LimitsFromEnvironment(&limits, &reason)) return fail(reason);
  TempFileBeside temp(path, no_clobber ? Existing::kRefuse : Existing::kReplace);
  if (!temp.Ok()) {
    if (error) *error = temp.Error();
    return false;
  }
  // Opened here and handed to the helper, which writes into it and reads it back; only
  // this process names, renames or removes the file. Made empty just now, and not
  // truncated again (which on ext4 makes the close write the whole file out).
  const int fd = ::open(temp.Path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
  } output{fd};
  auto stop = [&] { return keep_going && !keep_going(); };

  SessionInUse session;
  auto lease = session->Acquire(limits, g_helper_threads.load(), &reason);
  if (!lease) return fail(reason);
  HelperProcess& helper = **lease;
  helper.BeginFile("encoder", limits.time, stop);
  // The name the file becomes: its extension names the format, and formats that store
  // their own name (DPX) store it. The file itself goes with the request.
  const std::string asked = imageio::SerializeRequest({"encode", path.string(), 0, g_helper_threads.load()});
  bool sent = helper.Write(asked.data(), asked.size(), output.fd);

  StreamHeader stream;
  if (source) {
    FromSource(*source, &stream);
    // Windows of another size (a downsampled render) no longer apply.
    if (source->header.data.width != image.Width() || source->header.data.height != image.Height()) {
      stream.x = stream.y = stream.full_x = stream.full_y = stream.full_width = stream.full_height = 0;
    }
  }
  stream.width = image.Width();
  stream.height = image.Height();
  stream.channels = 4;
  stream.channel_names = {"R", "G", "B", "A"};
  stream.alpha_channel = 3;
  stream.sample = image.GetDepth() == Depth::k8    ? Sample::kUint8
                  : image.GetDepth() == Depth::k16 ? Sample::kUint16
                                                   : Sample::kFloat;
  stream.full16 = 32768;
  switch (image.GetDepth()) {
    case Depth::k8:
      Survey<PF_Pixel8>(image, 255, &stream.all_grey, &stream.all_opaque);
      break;
    case Depth::k16:
      Survey<PF_Pixel16>(image, 32768, &stream.all_grey, &stream.all_opaque);
      break;
    case Depth::k32:
      Survey<PF_PixelFloat>(image, 1.0f, &stream.all_grey, &stream.all_opaque);
      break;
  }
  const std::string head = imageio::SerializeHeader(stream);
  sent = sent && helper.Write(head.data(), head.size());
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
  std::optional<std::string> verdict;
  if (sent) verdict = Verdict(helper, &reason);
  if (!verdict) {
    // Whatever stopped the stream, how the helper ended says more.
    const HelperProcess::Outcome outcome = helper.Finish();
    if (outcome.cancelled || stop()) {
      if (cancelled) *cancelled = true;
      return fail("cancelled");
    }
    if (!outcome.ok) return fail(outcome.reason);
    return fail(sent ? reason : "the image helper stopped reading");
  }
  if (stop()) {
    if (cancelled) *cancelled = true;
    return fail("cancelled");
  }
  if (!verdict->empty()) return fail(*verdict);
  return temp.Commit(error);
}

}  // namespace wispfield::cli
