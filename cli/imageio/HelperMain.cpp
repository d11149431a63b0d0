// wispfield-imageio: the tool's helper for every image format it does not read and write
// itself. It runs as a child of the tool, one file at a time, so that a decoder that
// crashes, hangs or runs out of memory on a damaged file takes only this process down.
//
//   wispfield-imageio decode [--depth 8|16|32] [--threads N] [--memory MIB] -- FILE
//       the first image of FILE, as a stream (Stream.h) on standard output
//   wispfield-imageio encode [--threads N] [--memory MIB] -- NAME
//       the stream on standard input into the file open on descriptor 3, in the format
//       NAME's extension names (NAME is the file it becomes), then read back whole
//   wispfield-imageio extensions -- FILE
//       the extensions of every format it writes, as a list the tool is built with
//
// Standard error is pointed at /dev/null while the image library works (its decoders
// print their own complaints about damaged files); the helper's one-line message, and
// any report of the sanitizers it was built with, go to the standard error it started
// with. Exit status: 0 done, 1 refused (the message says why), 2 usage, 3 out of memory.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "cli/files/FileText.h"
#include "cli/imageio/CheckedOutput.h"
#include "cli/imageio/Stream.h"

#if defined(__SANITIZE_ADDRESS__)
#define WISPFIELD_IMAGEIO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WISPFIELD_IMAGEIO_ASAN 1
#endif
#endif
#if defined(WISPFIELD_IMAGEIO_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif
// The sanitizers that reserve terabytes of address space for their shadow up front.
#if defined(WISPFIELD_IMAGEIO_ASAN) || defined(__SANITIZE_THREAD__)
#define WISPFIELD_IMAGEIO_SHADOW 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define WISPFIELD_IMAGEIO_SHADOW 1
#endif
#endif

namespace wispfield::imageio {
namespace {

using cli::OneLine;
using OIIO::ImageInput;
using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitOutOfMemory = 3;

// The standard error the helper started with, kept while descriptor 2 is silenced.
int g_report = STDERR_FILENO;

void Report(const std::string& message) {
  std::string line = "wispfield-imageio: ";
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line.push_back('\n');
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(g_report, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

int Refuse(const std::string& message) {
  Report(message.empty() ? "the image library failed without a message" : message);
  return kExitRefused;
}

// ---------------------------------------------------------------- start-up

struct Options {
  std::string command;
  std::string file;
  int depth = 0;  // 0: the file's own
  int threads = 0;
  long long memory_mib = 0;  // 0: no limit
};

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *value);
  return ec == std::errc() && end == view.data() + view.size() && *value >= low && *value <= high;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 2) return false;
  options->command = argv[1];
  if (options->command != "decode" && options->command != "encode" && options->command != "extensions") {
    return false;
  }
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return false;
    long long value = 0;
    if (arg == "--depth" && ParseNumber(argv[i + 1], 8, 32, &value) &&
        (value == 8 || value == 16 || value == 32)) {
      options->depth = static_cast<int>(value);
    } else if (arg == "--threads" && ParseNumber(argv[i + 1], 0, 4096, &value)) {
      options->threads = static_cast<int>(value);
    } else if (arg == "--memory" && ParseNumber(argv[i + 1], 0, 1LL << 40, &value)) {
      options->memory_mib = value;
    } else {
      return false;
    }
    ++i;
  }
  if (i + 1 != argc) return false;
  options->file = argv[i];
  return !options->file.empty();
}

// The limits and ties to the tool, before anything reads a file.
void Confine(const Options& options) {
  // Ended with the tool, even by a signal that gave it no time to end us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(kExitRefused);
  // Few allocation arenas: each thread's own reserves 64 MiB of address space, which
  // the limit below counts, and the helper's work is one file.
  ::mallopt(M_ARENA_MAX, 2);
  // A reader that vanishes is told so by a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
#if !defined(WISPFIELD_IMAGEIO_SHADOW)
  // A sanitizer's shadow takes terabytes of address space up front; under one the
  // tool's time limit is the only bound.
  if (options.memory_mib > 0) {
    const rlim_t bytes = static_cast<rlim_t>(options.memory_mib) << 20;
    const struct rlimit limit = {bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
  }
#else
  (void)options;
#endif
  const int report = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report >= 0 && null >= 0) {
    g_report = report;
    ::dup2(null, STDERR_FILENO);
#if defined(WISPFIELD_IMAGEIO_ASAN)
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(report)));
#endif
  }
  if (null >= 0) ::close(null);
  if (options.threads > 0) {
    OIIO::attribute("threads", options.threads);
    OIIO::attribute("exr_threads", options.threads == 1 ? -1 : options.threads);
  }
}

// Faults on demand, so that the tool's tests can show what becomes of a decoder or an
// encoder that crashes, hangs or exhausts its memory, or of a writer that reports
// success for a damaged file, without a file that makes one do so. The variable holds
// the fault ("crash", "abort", "hang", "oom", "cut-output"), or "decode:" or "encode:"
// and the fault for one command alone.
std::string_view Fault(const std::string& command) {
  const char* fault = std::getenv("WISPFIELD_IMAGEIO_TEST_FAULT");
  if (fault == nullptr) return {};
  std::string_view what(fault);
  const size_t colon = what.find(':');
  if (colon != std::string_view::npos) {
    if (what.substr(0, colon) != command) return {};
    what.remove_prefix(colon + 1);
  }
  return what;
}

void InjectFault(const std::string& command) {
  const std::string_view what = Fault(command);
  if (what == "crash") {
    // As a wild write would end it, past any handler a sanitizer installed.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  } else if (what == "abort") {
    std::abort();
  } else if (what == "hang") {
    for (;;) ::pause();
  } else if (what == "oom") {
    std::vector<std::unique_ptr<char[]>> held;
    for (;;) {
      held.emplace_back(new char[size_t{64} << 20]);
      std::memset(held.back().get(), 1, size_t{64} << 20);
    }
  }
}

// ---------------------------------------------------------------- output

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// ---------------------------------------------------------------- decode

// Formats that are told through "oiio:UnassociatedAlpha" how their alpha is stored,
// both ways. OpenEXR always stores associated alpha; every other format the library
// hands over as stored, which for them means straight.
bool HonoursAssociationHint(const std::string& format) {
  return format == "png" || format == "tiff" || format == "targa";
}

// The file's named values as bytes, strings each closed by a zero byte.
std::vector<Attribute> Attributes(const ImageSpec& spec) {
  std::vector<Attribute> attributes;
  for (const OIIO::ParamValue& p : spec.extra_attribs) {
    Attribute a{p.name().string(), p.type().c_str(), {}};
    if (p.type().basetype == TypeDesc::STRING) {
      const auto* strings = static_cast<const OIIO::ustring*>(p.data());
      const size_t count = static_cast<size_t>(p.nvalues()) * std::max<size_t>(1, p.type().numelements());
      for (size_t i = 0; i < count; ++i) {
        a.value.append(strings[i].string());
        a.value.push_back('\0');
      }
    } else if (p.type().basetype == TypeDesc::PTR) {
      continue;  // means nothing in another process
    } else {
      a.value.assign(static_cast<const char*>(p.data()), p.datasize());
    }
    attributes.push_back(std::move(a));
  }
  return attributes;
}

int Decode(const Options& options) {
  ImageSpec config;
  // Alpha as stored: the library would otherwise multiply straight colour by alpha on
  // reading, which the effect, working on straight colour, must not see.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(options.file, &config);
  if (!in) {
    const std::string message = OneLine(OIIO::geterror());
    return Refuse(message.empty() ? "not an image file in any known format" : message);
  }
  const ImageSpec& spec = in->spec();
  const std::string format = in->format_name();
  if (spec.deep) return Refuse("deep images are not supported");
  if (spec.width <= 0 || spec.height <= 0 || spec.depth > 1)
    return Refuse("no two-dimensional image in the file");
  if (spec.width > kMaxStreamSide || spec.height > kMaxStreamSide ||
      int64_t{spec.width} * spec.height > kMaxStreamPixels) {
    return Refuse(std::to_string(spec.width) + " x " + std::to_string(spec.height) +
                  " is larger than the limit of " + std::to_string(kMaxStreamSide) + " pixels a side and " +
                  std::to_string(kMaxStreamPixels) + " pixels in all");
  }
  if (spec.nchannels < 1) return Refuse("the image has no channels");
  if (spec.nchannels > kMaxStreamChannels) {
    return Refuse(std::to_string(spec.nchannels) + " channels, more than the " +
                  std::to_string(kMaxStreamChannels) + " supported");
  }

  const int file_depth = spec.format == TypeDesc::UINT8 ? 8 : spec.format == TypeDesc::UINT16 ? 16 : 32;
  const int depth = options.depth ? options.depth : file_depth;
  StreamHeader header;
  header.width = spec.width;
  header.height = spec.height;
  header.channels = spec.nchannels;
  header.sample = depth == file_depth && depth == 8    ? Sample::kUint8
                  : depth == file_depth && depth == 16 ? Sample::kUint16
                                                       : Sample::kFloat;
  for (int c = 0; c < spec.nchannels; ++c) {
    header.channel_names.push_back(c < static_cast<int>(spec.channelnames.size()) ? spec.channelnames[c]
                                                                                  : "");
  }
  header.alpha_channel =
      spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels ? spec.alpha_channel : -1;
  header.z_channel = spec.z_channel >= 0 && spec.z_channel < spec.nchannels ? spec.z_channel : -1;
  header.associated = header.alpha_channel >= 0 &&
                      (format == "openexr" || (HonoursAssociationHint(format) &&
                                               spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0));
  header.x = spec.x;
  header.y = spec.y;
  header.full_x = spec.full_x;
  header.full_y = spec.full_y;
  header.full_width = spec.full_width;
  header.full_height = spec.full_height;
  header.format = format;
  header.file_type = spec.format.c_str();
  header.bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
  header.file_channels = spec.nchannels;
  header.file_alpha = header.alpha_channel >= 0;
  header.attributes = Attributes(spec);

  InjectFault(options.command);
  const std::string head = SerializeHeader(header);
  if (!WriteAll(STDOUT_FILENO, head.data(), head.size())) return kExitRefused;  // the tool went away

  // Rows go out in strips of whole rows of tiles, so that no copy of the whole image is
  // held here.
  const TypeDesc type = header.sample == Sample::kUint8    ? TypeDesc::UINT8
                        : header.sample == Sample::kUint16 ? TypeDesc::UINT16
                                                           : TypeDesc::FLOAT;
  const int tile_rows = spec.tile_width > 0 ? std::max(1, spec.tile_height) : 1;
  const int strip = tile_rows * std::max(1, 64 / tile_rows);
  std::vector<char> data(header.RowBytes() * static_cast<size_t>(std::min(strip, spec.height)));
  for (int y0 = 0; y0 < spec.height; y0 += strip) {
    const int y1 = std::min(spec.height, y0 + strip);
    const bool ok = spec.tile_width > 0
                        ? in->read_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + y0, spec.y + y1, spec.z,
                                         spec.z + 1, 0, spec.nchannels, type, data.data())
                        : in->read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels, type,
                                             data.data());
    if (!ok) {
      const std::string message = OneLine(in->geterror());
      return Refuse(message.empty() ? "the file ends early or is damaged" : message);
    }
    if (!WriteAll(STDOUT_FILENO, data.data(), header.RowBytes() * static_cast<size_t>(y1 - y0))) {
      return kExitRefused;
    }
  }
  // Some readers fill what a file lacks with zeros and report success for the call, but
  // note the fault; such a file is refused as a short one is.
  if (in->has_error()) {
    const std::string message = OneLine(in->geterror());
    return Refuse(message.empty() ? "the file ends early or is damaged" : message);
  }
  in->close();
  return 0;
}

// ---------------------------------------------------------------- encode

long ReadStdin(void* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// Where the file a stream came from could hold these pixels in fewer channels (grey,
// or no alpha), they are written so; otherwise red, green, blue and alpha. The tool
// says whether every pixel is grey, and opaque.
struct Layout {
  int colour = 3;
  bool alpha = true;
  int Channels() const { return colour + (alpha ? 1 : 0); }
};

Layout FitLayout(const StreamHeader& header, bool format_alpha) {
  Layout layout;
  const int origin_colour = header.file_channels - (header.file_alpha ? 1 : 0);
  if (origin_colour == 1 && header.all_grey) layout.colour = 1;
  layout.alpha = format_alpha && (header.file_alpha || header.file_channels == 0 || !header.all_opaque);
  return layout;
}

// `count` pixels of the stream (red, green, blue, alpha as T) into the file's channels
// as U: 16-bit samples at the host's scale brought to the file's, integers made floats
// (value / `full`) where the file stores floats, colour multiplied by alpha where it
// stores associated alpha.
template <typename T, typename U>
void Arrange(const T* src, size_t count, const Layout& layout, int full16, float full, bool premultiply,
             U* dst) {
  const int channels = layout.Channels();
  auto file = [&](T value) -> U {
    if constexpr (std::is_same_v<U, float> && !std::is_same_v<T, float>) {
      return static_cast<float>(value) / full;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      if (full16 != 65535) {
        const uint32_t v = std::min<uint32_t>(value, static_cast<uint32_t>(full16));
        return static_cast<uint16_t>((v * 65535u + static_cast<uint32_t>(full16) / 2) /
                                     static_cast<uint32_t>(full16));
      }
      return value;
    } else {
      return value;
    }
  };
  for (size_t i = 0; i < count; ++i, src += 4, dst += channels) {
    const U alpha = file(src[3]);
    for (int c = 0; c < layout.colour; ++c) {
      dst[c] = file(src[c]);
      if constexpr (std::is_same_v<U, float>) {
        if (premultiply) dst[c] *= alpha;
      }
    }
    if (layout.alpha) dst[layout.colour] = alpha;
  }
}

// Whether a value named `name` from a file of `origin` format is fit for a file of
// `format`: the library's own notes on how it read a file are not, nor another
// format's own values.
bool Carried(const std::string& name, const std::string& origin, const std::string& format) {
  if (name.rfind("oiio:", 0) == 0) return name == "oiio:ColorSpace" || name == "oiio:Gamma";
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return true;
  const std::string prefix = name.substr(0, colon);
  static const char* const kShared[] = {"Exif", "GPS", "IPTC", "XMP", "ICCProfile", "photoshop", "smpte"};
  for (const char* shared : kShared) {
    if (prefix == shared) return true;
  }
  return origin == format;
}

void CarryAttributes(const StreamHeader& header, const std::string& format, ImageSpec* spec) {
  for (const Attribute& a : header.attributes) {
    if (!Carried(a.name, header.format, format)) continue;
    const TypeDesc type(a.type);
    if (type.basetype == TypeDesc::UNKNOWN) continue;
    if (type.basetype == TypeDesc::STRING) {
      std::vector<OIIO::ustring> strings;
      size_t start = 0;
      while (start < a.value.size()) {
        const size_t end = a.value.find('\0', start);
        strings.emplace_back(a.value.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      if (strings.size() != type.numelements()) continue;
      spec->attribute(a.name, type, strings.data());
    } else if (a.value.size() == type.size()) {
      spec->attribute(a.name, type, a.value.data());
    }
  }
}

// The file's sample type: the origin's where the format is the same and the pixels
// came at a depth that holds it, otherwise the depth's own.
TypeDesc FileType(const StreamHeader& header, const std::string& format, bool premultiply, int* bits) {
  *bits = 0;
  if (header.format == format && !header.file_type.empty()) {
    const TypeDesc origin(header.file_type);
    const bool fits = header.sample == Sample::kFloat ||
                      (header.sample == Sample::kUint16 && origin.basetype != TypeDesc::UINT32 &&
                       origin.basetype != TypeDesc::FLOAT && origin.basetype != TypeDesc::HALF) ||
                      (header.sample == Sample::kUint8 && origin == TypeDesc::UINT8);
    if (origin.basetype != TypeDesc::UNKNOWN && fits) {
      *bits = header.bits;
      return origin;
    }
  }
  if (premultiply || header.sample == Sample::kFloat) {
    // PNG holds no float; left to itself the library would store 8 bits, so ask for
    // the 16 it can hold.
    if (format == "png") return TypeDesc::UINT16;
    // Half holds 8-bit values exactly enough to come back; 16-bit and float need float.
    return header.sample == Sample::kUint8 && premultiply ? TypeDesc::HALF : TypeDesc::FLOAT;
  }
  return header.sample == Sample::kUint16 ? TypeDesc::UINT16 : TypeDesc::UINT8;
}

// The stream's rows, as T, written strip by strip by `out` as U (T, or float where
// integers go into a file of associated alpha).
template <typename T, typename U>
int WriteRows(const StreamHeader& header, ImageOutput* out, const Layout& layout, bool premultiply) {
  constexpr int kStrip = 64;
  const size_t width = static_cast<size_t>(header.width);
  std::vector<T> stream(width * 4 * kStrip);
  std::vector<U> rows(width * static_cast<size_t>(layout.Channels()) * kStrip);
  const float full = std::is_same_v<T, uint8_t> ? 255.0f : static_cast<float>(header.full16);
  const TypeDesc type = std::is_same_v<U, float>      ? TypeDesc::FLOAT
                        : std::is_same_v<U, uint16_t> ? TypeDesc::UINT16
                                                      : TypeDesc::UINT8;
  const int first = out->spec().y;
  for (int y0 = 0; y0 < header.height; y0 += kStrip) {
    const int y1 = std::min(header.height, y0 + kStrip);
    const size_t count = width * static_cast<size_t>(y1 - y0);
    if (!ReadExactly(ReadStdin, stream.data(), count * 4 * sizeof(T)))
      return Refuse("the image stream ended early");
    Arrange(stream.data(), count, layout, header.full16, full, premultiply, rows.data());
    if (!out->write_scanlines(first + y0, first + y1, 0, type, rows.data())) {
      const std::string message = OneLine(out->geterror());
      return Refuse(message.empty() ? "the writer failed" : message);
    }
  }
  return 0;
}

// Some writers report success for a file their own reader cannot take; what cannot be
// read back whole, at the size and channels written, is not handed over as written.
int ReadBack(const std::string& format, const StreamHeader& header, int channels) {
  auto back = ImageInput::create(format);
  ImageSpec spec;
  if (!back || !back->open("/dev/fd/3", spec)) {
    const std::string message = back ? OneLine(back->geterror()) : OneLine(OIIO::geterror());
    return Refuse("the file written cannot be read back" + (message.empty() ? "" : ": " + message));
  }
  if (spec.width != header.width || spec.height != header.height || spec.nchannels != channels) {
    return Refuse("the file written reads back as " + std::to_string(spec.width) + " x " +
                  std::to_string(spec.height) + " with " + std::to_string(spec.nchannels) +
                  " channels, not as written");
  }
  constexpr int kStrip = 64;
  std::vector<float> rows(static_cast<size_t>(spec.width) * spec.nchannels * kStrip);
  for (int y0 = 0; y0 < spec.height; y0 += kStrip) {
    const int y1 = std::min(spec.height, y0 + kStrip);
    if (!back->read_scanlines(0, 0, spec.y + y0, spec.y + y1, spec.z, 0, spec.nchannels, TypeDesc::FLOAT,
                              rows.data())) {
      const std::string message = OneLine(back->geterror());
      return Refuse("the file written cannot be read back" + (message.empty() ? "" : ": " + message));
    }
  }
  back->close();
  return 0;
}

template <typename T>
int EncodeAs(const Options& options, const StreamHeader& header) {
  // Declared before the writer, which may still use them while it is destroyed.
  std::unique_ptr<cli::CheckedFileOutput> checked;
  std::unique_ptr<CheckedProxy> proxy;
  auto out = ImageOutput::create(options.file);
  if (!out) {
    const std::string message = OneLine(OIIO::geterror());
    return Refuse(message.empty() ? "no image format known for this file name" : message);
  }
  const std::string format = out->format_name();
  const bool format_alpha = out->supports("alpha") != 0;
  Layout layout = FitLayout(header, format_alpha);
  const bool premultiply = layout.alpha && format == "openexr";
  int bits = 0;
  const TypeDesc file_type = FileType(header, format, premultiply, &bits);

  // The file is written through a proxy that checks every write where the format
  // allows, else by the descriptor's name; either way into the file the tool opened.
  if (out->supports("ioproxy")) {
    const int fd = ::fcntl(3, F_DUPFD_CLOEXEC, 4);
    if (fd < 0) return Refuse(std::string("no output file: ") + std::strerror(errno));
    checked = std::make_unique<cli::CheckedFileOutput>(fd);
    proxy = std::make_unique<CheckedProxy>(checked.get(), options.file);
    if (!out->set_ioproxy(proxy.get())) {
      proxy.reset();
      checked.reset();
    }
  }

  auto try_open = [&](const Layout& l) {
    ImageSpec spec(header.width, header.height, l.Channels(), file_type);
    CarryAttributes(header, format, &spec);
    spec.x = header.x;
    spec.y = header.y;
    spec.full_x = header.full_x;
    spec.full_y = header.full_y;
    spec.full_width = header.full_width > 0 ? header.full_width : header.width;
    spec.full_height = header.full_height > 0 ? header.full_height : header.height;
    if (bits > 0) spec.attribute("oiio:BitsPerSample", bits);
    spec.alpha_channel = l.alpha ? l.colour : -1;
    if (l.colour == 1) {
      spec.channelnames = {"Y"};
      if (l.alpha) spec.channelnames.push_back("A");
    }
    if (l.alpha && !premultiply) spec.attribute("oiio:UnassociatedAlpha", 1);
    // TIFF is the interchange format of render pipelines, read far more often than it
    // is stored: uncompressed costs only the bytes.
    if (format == "tiff") spec.attribute("compression", "none");
    // Through the proxy the writer never opens a file by its name, so it is given the
    // name the file becomes (formats that store their own name, DPX, then name it).
    return out->open(checked ? options.file : std::string("/dev/fd/3"), spec);
  };
  if (!try_open(layout)) {
    // A writer that takes no grey or no three-channel image takes the full four.
    const Layout full{3, format_alpha};
    if (layout.colour == full.colour && layout.alpha == full.alpha) return Refuse(OneLine(out->geterror()));
    out->geterror();
    layout = full;
    if (!try_open(layout)) return Refuse(OneLine(out->geterror()));
  }
  // Associated alpha is stored in floats; integers then become value / full scale.
  int status = 0;
  if constexpr (std::is_same_v<T, float>) {
    status = WriteRows<T, float>(header, out.get(), layout, premultiply);
  } else {
    status = premultiply ? WriteRows<T, float>(header, out.get(), layout, premultiply)
                         : WriteRows<T, T>(header, out.get(), layout, premultiply);
  }
  std::string library_error;
  if (!out->close() && status == 0) library_error = OneLine(out->geterror());
  out.reset();
  // The proxy's reason first: a failed write is the cause of whatever the writer then
  // made of the file.
  std::string reason;
  if (checked && !checked->Finish(&reason)) return Refuse(reason);
  if (status != 0) return status;
  if (!library_error.empty()) return Refuse(library_error);
  if (Fault(options.command) == "cut-output") {
    struct stat st {};
    if (::fstat(3, &st) == 0 && ::ftruncate(3, st.st_size / 2) != 0) return Refuse(std::strerror(errno));
  }
  return ReadBack(format, header, layout.Channels());
}

int Encode(const Options& options) {
  StreamHeader header;
  std::string error;
  if (!ParseHeader(ReadStdin, &header, &error)) return Refuse(error);
  if (header.channels != 4) return Refuse("the image stream must have four channels");
  InjectFault(options.command);
  switch (header.sample) {
    case Sample::kUint8:
      return EncodeAs<uint8_t>(options, header);
    case Sample::kUint16:
      return EncodeAs<uint16_t>(options, header);
    case Sample::kFloat:
      return EncodeAs<float>(options, header);
  }
  return Refuse("unknown sample type");
}

// The extensions of every format the library writes, lower case without the dot, as a
// C++ list of strings into `file`: the tool is built with the list (GeneralFiles), so
// that checking an output's name before a render starts no helper.
int WriteExtensions(const std::string& file) {
  const std::string writers = "," + std::string(OIIO::get_string_attribute("output_format_list")) + ",";
  std::vector<std::string> extensions;
  // "format:ext,ext;format:ext..."
  const std::string all(OIIO::get_string_attribute("extension_list"));
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(';', start);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(start, end - start);
    start = end + 1;
    const size_t colon = entry.find(':');
    if (colon == std::string::npos || writers.find("," + entry.substr(0, colon) + ",") == std::string::npos)
      continue;
    size_t at = colon + 1;
    while (at <= entry.size()) {
      size_t comma = entry.find(',', at);
      if (comma == std::string::npos) comma = entry.size();
      std::string extension = entry.substr(at, comma - at);
      at = comma + 1;
      for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool plain = !extension.empty() && std::all_of(extension.begin(), extension.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
      });
      if (plain && std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) {
        extensions.push_back(extension);
      }
    }
  }
  if (extensions.empty()) return Refuse("the image library names no format it writes");
  std::string text = "// Written by wispfield-imageio extensions at build time.\n";
  for (const std::string& extension : extensions) text += "\"" + extension + "\",\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !WriteAll(fd, text.data(), text.size()) || ::close(fd) != 0) {
    return Refuse("cannot write " + file + ": " + std::strerror(errno));
  }
  return 0;
}

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: wispfield-imageio decode [--depth 8|16|32] [--threads N] [--memory MIB] -- FILE\n"
        "       wispfield-imageio encode [--threads N] [--memory MIB] -- NAME  (file on descriptor 3)\n");
    return kExitUsage;
  }
  Confine(options);
  if (options.command == "decode") return Decode(options);
  if (options.command == "extensions") return WriteExtensions(options.file);
  return Encode(options);
}

}  // namespace
}  // namespace wispfield::imageio

int main(int argc, char** argv) {
  try {
    return wispfield::imageio::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    wispfield::imageio::Report("out of memory");
    return wispfield::imageio::kExitOutOfMemory;
  } catch (const std::exception& e) {
    return wispfield::imageio::Refuse(e.what());
  }
}
