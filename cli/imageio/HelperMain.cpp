// wispfield-imageio: the tool's helper for every image format it does not read and write
// itself. It runs as a child of the tool, which hands it one file at a time, so that a
// decoder that crashes, hangs or runs out of memory on a damaged file takes only this
// process down.
//
//   wispfield-imageio serve [--memory MIB] [--threads N]
//       requests (Stream.h) on the socket at descriptor 3, until the tool closes it:
//       "decode" FILE, answered by the first image of FILE as a stream, or "encode"
//       NAME, the stream that follows into the file whose descriptor came with the
//       request, in the format NAME's extension names (NAME is the file it becomes),
//       then read back whole
//   wispfield-imageio extensions -- FILE
//       the extensions of every format it writes, as a list the tool is built with
//
// While it serves, it can open no file for writing, nor make or remove one, where the
// kernel offers the means (Landlock), and it can make no socket (seccomp): the
// descriptors the tool sends are all it writes. Standard error is pointed at /dev/null while the image
// library works (its decoders print their own complaints about damaged files); the helper's one-line message,
// and any report of the sanitizers it was built with, go to the standard error it started with. Exit status:
// 0 the tool closed the socket, 1 refused out of step with the socket (the message says why), 2 usage, 3 out
// of memory.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <malloc.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// What became of one request: done; refused, with the reason, the socket in step for
// the next; or refused with the socket out of step (half a stream sent), which ends
// the helper.
struct Result {
  enum class Kind { kDone, kRefused, kOutOfStep };
  Kind kind = Kind::kDone;
  std::string message;
  bool Ok() const { return kind == Kind::kDone; }
};

Result Done() { return {}; }

Result Refuse(const std::string& message) {
  return {Result::Kind::kRefused, message.empty() ? "the image library failed without a message" : message};
}

Result OutOfStep(const std::string& message) { return {Result::Kind::kOutOfStep, message}; }

// The socket to the tool: requests and the streams to encode come in, replies and the
// streams decoded go out. Descriptors that come with a request are collected.
class Channel {
 public:
  static constexpr int kFd = 3;

  ~Channel() { DropDescriptors(); }

  long Read(void* buffer, size_t size) {
    if (at_ < buffer_.size()) {
      const size_t n = std::min(size, buffer_.size() - at_);
      std::memcpy(buffer, buffer_.data() + at_, n);
      at_ += n;
      return static_cast<long>(n);
    }
    constexpr size_t kBuffer = 65536;
    if (size >= kBuffer) return Receive(buffer, size);
    buffer_.resize(kBuffer);
    const long n = Receive(buffer_.data(), kBuffer);
    buffer_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    at_ = 0;
    return n <= 0 ? n : Read(buffer, size);
  }

  bool Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(kFd, bytes + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The descriptor that came with the request (-1: none); any other is closed.
  int TakeDescriptor() {
    const int fd = descriptors_.empty() ? -1 : descriptors_.front();
    if (!descriptors_.empty()) descriptors_.erase(descriptors_.begin());
    DropDescriptors();
    return fd;
  }

  void DropDescriptors() {
    for (int fd : descriptors_) ::close(fd);
    descriptors_.clear();
  }

 private:
  long Receive(void* buffer, size_t size) {
    for (;;) {
      iovec io = {buffer, size};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(kFd, &message, MSG_CMSG_CLOEXEC);
      if (n < 0 && errno == EINTR) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
          descriptors_.push_back(fd);
        }
      }
      // Descriptors cut off for want of room are closed by the kernel.
      return static_cast<long>(n);
    }
  }

  std::vector<char> buffer_;
  size_t at_ = 0;
  std::vector<int> descriptors_;
};

// The rows of a stream to encode, `left` bytes of them: what a refused file leaves
// unread is read and dropped, so that the next request starts where it should.
class RowsIn {
 public:
  RowsIn(Channel* channel, size_t left) : channel_(channel), left_(left) {}
  long Read(void* buffer, size_t size) {
    const long n = channel_->Read(buffer, std::min(size, left_));
    if (n > 0) left_ -= static_cast<size_t>(n);
    return n;
  }
  bool Drain() {
    std::vector<char> scrap(std::min<size_t>(left_, size_t{1} << 20));
    while (left_ > 0) {
      if (Read(scrap.data(), scrap.size()) <= 0) return false;
    }
    return true;
  }
  size_t Left() const { return left_; }

 private:
  Channel* channel_;
  size_t left_;
};

// ---------------------------------------------------------------- start-up

struct Options {
  std::string command;
  std::string file;          // of "extensions"
  long long memory_mib = 0;  // 0: no limit
  int threads = 0;           // the library's, to begin with (0: as many as help)
};

bool ParseNumber(const char* text, long long low, long long high, long long* value) {
  const std::string_view view(text);
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), *value);
  return ec == std::errc() && end == view.data() + view.size() && *value >= low && *value <= high;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  if (argc < 2) return false;
  options->command = argv[1];
  if (options->command != "serve" && options->command != "extensions") return false;
  int i = 2;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return false;
    long long value = 0;
    if (arg == "--memory" && ParseNumber(argv[i + 1], 0, 1LL << 40, &value)) {
      options->memory_mib = value;
    } else if (arg == "--threads" && ParseNumber(argv[i + 1], 0, 4096, &value)) {
      options->threads = static_cast<int>(value);
    } else {
      return false;
    }
    ++i;
  }
  if (options->command == "serve") return i == argc;
  if (i + 1 != argc) return false;
  options->file = argv[i];
  return !options->file.empty();
}

// The library's threads for the next file, when they change.
void UseThreads(int threads, int* current) {
  if (threads == *current) return;
  *current = threads;
  OIIO::attribute("threads", threads);
  OIIO::attribute("exr_threads", threads == 1 ? -1 : threads);
}

// The limits and ties to the tool, before anything reads a file.
void Confine(const Options& options, int* threads) {
  // Ended with the tool, even by a signal that gave it no time to end us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() == 1) std::_Exit(kExitRefused);
  // Few allocation arenas: each thread's own reserves 64 MiB of address space, which
  // the limit below counts, and the helper's work is one file.
  ::mallopt(M_ARENA_MAX, 2);
  // A reader that vanishes is told so by a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // The library's thread pool before the limit: its threads' stacks are address space,
  // and a pool that cannot start a thread under the limit waits for it for ever.
  UseThreads(options.threads, threads);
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
}

// Landlock's rights as the kernel's interface numbers them, for headers older than the
// kernel.
constexpr uint64_t kLandlockWriteRights = (1ULL << 1)      // write a file
                                          | (1ULL << 4)    // remove a folder
                                          | (1ULL << 5)    // remove a file
                                          | (1ULL << 6)    // make a device
                                          | (1ULL << 7)    // make a folder
                                          | (1ULL << 8)    // make a file
                                          | (1ULL << 9)    // make a socket
                                          | (1ULL << 10)   // make a pipe
                                          | (1ULL << 11)   // make a block device
                                          | (1ULL << 12);  // make a link
constexpr uint64_t kLandlockRefer = 1ULL << 13;            // ABI 2: link or rename across folders
constexpr uint64_t kLandlockTruncate = 1ULL << 14;         // ABI 3
constexpr uint64_t kLandlockTcp = 3;                       // ABI 4: bind and connect
constexpr uint64_t kLandlockScopes = 3;                    // ABI 6: abstract sockets and signals outside

// From here on no file can be opened for writing, made, removed, renamed or truncated
// by its name, no TCP connection made, and no process outside signalled: what the
// helper writes goes into the descriptors it was given (those of the tool's temporary
// output files) and nowhere else. Reading stays open, as decoding needs. A kernel
// without Landlock (before 5.13, or with it switched off) leaves the helper as it was.
void ConfineWrites() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return;
  struct {
    uint64_t fs;
    uint64_t net;
    uint64_t scoped;
  } attributes = {kLandlockWriteRights, 0, 0};
  size_t size = sizeof(uint64_t);
  if (abi >= 2) attributes.fs |= kLandlockRefer;
  if (abi >= 3) attributes.fs |= kLandlockTruncate;
  if (abi >= 4) {
    attributes.net = kLandlockTcp;
    size = 2 * sizeof(uint64_t);
  }
  if (abi >= 6) {
    attributes.scoped = kLandlockScopes;
    size = 3 * sizeof(uint64_t);
  }
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0));
  if (ruleset < 0) return;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) ::syscall(SYS_landlock_restrict_self, ruleset, 0);
  ::close(ruleset);
}

// No socket of its own (the one to the tool is all it needs), so that nothing it is made
// to do reaches a local service or the network, which Landlock leaves open but for TCP;
// nor a file opened by a handle, which passes by names.
void ForbidSockets() {
  scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
  if (filter == nullptr) return;
  const bool made = ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(socket), 0) == 0 &&
                    ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(open_by_handle_at), 0) == 0;
  if (made) ::seccomp_load(filter);
  ::seccomp_release(filter);
}

// For the tool's tests: the helper's pid, a line a start, appended to the file the
// variable names (before the helper is confined).
void CountStart() {
  const char* file = std::getenv("WISPFIELD_IMAGEIO_TEST_STARTS");
  if (file == nullptr || *file == '\0') return;
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::to_string(::getpid()) + "\n";
  if (::write(fd, line.data(), line.size()) < 0) {
  }
  ::close(fd);
}

// Faults on demand, so that the tool's tests can show what becomes of a decoder or an
// encoder that crashes, hangs or exhausts its memory, of a writer that reports success
// for a damaged file or that tries to write elsewhere, without a file that makes one do
// so. The variable holds the fault ("crash", "abort", "hang", "oom", "cut-output",
// "escape"), or "decode:" or "encode:" and the fault for one command alone, and then
// perhaps ":" and the end of the one file's name it applies to.
std::string_view Fault(const std::string& command, const std::string& file) {
  const char* fault = std::getenv("WISPFIELD_IMAGEIO_TEST_FAULT");
  if (fault == nullptr) return {};
  std::string_view what(fault);
  const size_t colon = what.find(':');
  if (colon != std::string_view::npos) {
    if (what.substr(0, colon) != command) return {};
    what.remove_prefix(colon + 1);
  }
  if (const size_t at = what.find(':'); at != std::string_view::npos) {
    const std::string_view end = what.substr(at + 1);
    if (file.size() < end.size() || file.compare(file.size() - end.size(), end.size(), end) != 0) return {};
    what = what.substr(0, at);
  }
  return what;
}

void InjectFault(const std::string& command, const std::string& file) {
  const std::string_view what = Fault(command, file);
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

Result Decode(const Request& request, Channel* channel) {
  ImageSpec config;
  // Alpha as stored: the library would otherwise multiply straight colour by alpha on
  // reading, which the effect, working on straight colour, must not see.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = ImageInput::open(request.file, &config);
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
  const int depth = request.depth ? request.depth : file_depth;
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

  InjectFault(request.command, request.file);
  const std::string head = SerializeReply({Reply::Kind::kImage, {}}) + SerializeHeader(header);
  if (!channel->Write(head.data(), head.size())) return OutOfStep("the tool went away");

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
    // Half the rows sent cannot be taken back: the helper ends with its reason, as it
    // would have when it served one file.
    if (!ok) {
      const std::string message = OneLine(in->geterror());
      return OutOfStep(message.empty() ? "the file ends early or is damaged" : message);
    }
    if (!channel->Write(data.data(), header.RowBytes() * static_cast<size_t>(y1 - y0))) {
      return OutOfStep("the tool went away");
    }
  }
  // Some readers fill what a file lacks with zeros and report success for the call, but
  // note the fault; such a file is refused as a short one is.
  if (in->has_error()) {
    const std::string message = OneLine(in->geterror());
    return Refuse(message.empty() ? "the file ends early or is damaged" : message);
  }
  in->close();
  return Done();
}

// ---------------------------------------------------------------- encode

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
Result WriteRows(const StreamHeader& header, RowsIn* in, ImageOutput* out, const Layout& layout,
                 bool premultiply) {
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
    if (!ReadExactly([&](void* buffer, size_t size) { return in->Read(buffer, size); }, stream.data(),
                     count * 4 * sizeof(T)))
      return OutOfStep("the image stream ended early");
    Arrange(stream.data(), count, layout, header.full16, full, premultiply, rows.data());
    if (!out->write_scanlines(first + y0, first + y1, 0, type, rows.data())) {
      const std::string message = OneLine(out->geterror());
      return Refuse(message.empty() ? "the writer failed" : message);
    }
  }
  return Done();
}

// Some writers report success for a file their own reader cannot take; what cannot be
// read back whole, at the size and channels written, is not handed over as written.
Result ReadBack(const std::string& format, const StreamHeader& header, int channels, int fd) {
  auto back = ImageInput::create(format);
  ImageSpec spec;
  if (!back || !back->open("/dev/fd/" + std::to_string(fd), spec)) {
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
  return Done();
}

// A writer that opens its file by name (one that takes no proxy) is given a file in
// memory, copied into the output once complete: the helper opens no file for writing.
bool CopyInto(int from, cli::CheckedFileOutput* to, std::string* reason) {
  std::vector<char> buffer(size_t{1} << 20);
  int64_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    to->pwrite(buffer.data(), static_cast<size_t>(n), at);
    at += n;
  }
}

// For the tests: a helper that tries to write beside its output, into its output by the
// descriptor's name, or to a socket of its own, which its confinement refuses.
Result TryToEscape(const std::string& file, int fd) {
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket >= 0) {
    ::close(socket);
    return Refuse("made a socket");
  }
  const std::string beside =
      (file.find('/') == std::string::npos ? std::string(".") : file.substr(0, file.rfind('/'))) +
      "/escaped-by-the-helper";
  const std::string by_name = "/proc/self/fd/" + std::to_string(fd);
  for (const std::string& path : {beside, by_name}) {
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (opened >= 0) {
      ::close(opened);
      return Refuse("opened " + path + " for writing");
    }
  }
  return Done();
}

template <typename T>
Result EncodeAs(const Request& request, const StreamHeader& header, int fd, RowsIn* in) {
  // Declared before the writer, which may still use them while it is destroyed.
  std::unique_ptr<cli::CheckedFileOutput> checked;
  std::unique_ptr<CheckedProxy> proxy;
  auto out = ImageOutput::create(request.file);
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
  // allows, else into memory and copied; either way into the file the tool opened.
  if (out->supports("ioproxy")) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Refuse(std::string("no output file: ") + std::strerror(errno));
    checked = std::make_unique<cli::CheckedFileOutput>(own);
    proxy = std::make_unique<CheckedProxy>(checked.get(), request.file);
    if (!out->set_ioproxy(proxy.get())) {
      proxy.reset();
      checked.reset();
    }
  }
  struct Memory {
    int fd = -1;
    ~Memory() {
      if (fd >= 0) ::close(fd);
    }
  } memory;
  if (!checked) {
    memory.fd = ::memfd_create("wispfield-imageio-output", MFD_CLOEXEC);
    if (memory.fd < 0) return Refuse(std::string("no memory for the file: ") + std::strerror(errno));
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
    return out->open(checked ? request.file : "/proc/self/fd/" + std::to_string(memory.fd), spec);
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
  Result status;
  if constexpr (std::is_same_v<T, float>) {
    status = WriteRows<T, float>(header, in, out.get(), layout, premultiply);
  } else {
    status = premultiply ? WriteRows<T, float>(header, in, out.get(), layout, premultiply)
                         : WriteRows<T, T>(header, in, out.get(), layout, premultiply);
  }
  std::string library_error;
  if (!out->close() && status.Ok()) library_error = OneLine(out->geterror());
  out.reset();
  if (status.Ok() && library_error.empty() && memory.fd >= 0) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Refuse(std::string("no output file: ") + std::strerror(errno));
    checked = std::make_unique<cli::CheckedFileOutput>(own);
    std::string reason;
    if (!CopyInto(memory.fd, checked.get(), &reason)) return Refuse(reason);
  }
  // The descriptor's reason first: a failed write is the cause of whatever the writer
  // then made of the file.
  std::string reason;
  if (checked && !checked->Finish(&reason)) return Refuse(reason);
  if (!status.Ok()) return status;
  if (!library_error.empty()) return Refuse(library_error);
  const std::string_view fault = Fault(request.command, request.file);
  if (fault == "cut-output") {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size / 2) != 0) return Refuse(std::strerror(errno));
  } else if (fault == "escape") {
    if (Result escaped = TryToEscape(request.file, fd); !escaped.Ok()) return escaped;
  }
  return ReadBack(format, header, layout.Channels(), fd);
}

Result EncodeStream(const Request& request, const StreamHeader& header, int fd, RowsIn* in) {
  if (fd < 0) return Refuse("no output file came with the request");
  if (header.channels != 4) return Refuse("the image stream must have four channels");
  InjectFault(request.command, request.file);
  switch (header.sample) {
    case Sample::kUint8:
      return EncodeAs<uint8_t>(request, header, fd, in);
    case Sample::kUint16:
      return EncodeAs<uint16_t>(request, header, fd, in);
    case Sample::kFloat:
      return EncodeAs<float>(request, header, fd, in);
  }
  return Refuse("unknown sample type");
}

Result Encode(const Request& request, int fd, Channel* channel) {
  StreamHeader header;
  std::string error;
  if (!ParseHeader([&](void* buffer, size_t size) { return channel->Read(buffer, size); }, &header, &error)) {
    return OutOfStep(error);
  }
  RowsIn in(channel, header.PixelBytes());
  Result result = EncodeStream(request, header, fd, &in);
  // What a refused file left unread, so that the next request starts where it should.
  if (result.kind == Result::Kind::kRefused && !in.Drain()) return OutOfStep("the image stream ended early");
  return result;
}

// One file after another until the tool closes the socket.
int Serve(int threads) {
  Channel channel;
  for (;;) {
    char first = 0;
    const long n = channel.Read(&first, 1);
    if (n == 0) return 0;  // the tool is done
    if (n < 0) return kExitRefused;
    bool given = false;
    const ReadBytes read = [&](void* buffer, size_t size) -> long {
      if (!given) {
        given = true;
        *static_cast<char*>(buffer) = first;
        return 1;
      }
      return channel.Read(buffer, size);
    };
    Request request;
    std::string error;
    if (!ParseRequest(read, &request, &error)) {
      Report(error);
      return kExitUsage;
    }
    struct Descriptor {
      int fd;
      ~Descriptor() {
        if (fd >= 0) ::close(fd);
      }
    } output{channel.TakeDescriptor()};
    UseThreads(request.threads, &threads);
    OIIO::geterror();  // nothing of the file before
    const Result result =
        request.command == "decode" ? Decode(request, &channel) : Encode(request, output.fd, &channel);
    if (result.kind == Result::Kind::kOutOfStep) {
      Report(result.message);
      return kExitRefused;
    }
    const std::string reply = SerializeReply(
        result.Ok() ? Reply{Reply::Kind::kDone, {}} : Reply{Reply::Kind::kRefused, OneLine(result.message)});
    if (!channel.Write(reply.data(), reply.size())) return kExitRefused;
    // What the file took goes back to the system before the next one.
    ::malloc_trim(0);
  }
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
  if (extensions.empty()) {
    Report("the image library names no format it writes");
    return kExitRefused;
  }
  std::string text = "// Written by wispfield-imageio extensions at build time.\n";
  for (const std::string& extension : extensions) text += "\"" + extension + "\",\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || !WriteAll(fd, text.data(), text.size()) || ::close(fd) != 0) {
    Report("cannot write " + file + ": " + std::strerror(errno));
    return kExitRefused;
  }
  return 0;
}

int Run(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(
        stderr,
        "usage: wispfield-imageio serve [--memory MIB] [--threads N]  (requests on the socket at descriptor "
        "3)\n"
        "       wispfield-imageio extensions -- FILE\n");
    return kExitUsage;
  }
  if (options.command == "extensions") return WriteExtensions(options.file);
  int threads = -1;
  Confine(options, &threads);
  CountStart();
  ConfineWrites();
  ForbidSockets();
  return Serve(threads);
}

}  // namespace
}  // namespace wispfield::imageio

// The helper ends at once, with no handlers run at exit: it has nothing buffered (its
// messages are written whole, its files through descriptors), the library's threads may
// still run, and a leak checker's report of what the library holds at the end would
// read as a fault of the file in hand.
int main(int argc, char** argv) {
  int status = wispfield::imageio::kExitRefused;
  try {
    status = wispfield::imageio::Run(argc, argv);
  } catch (const std::bad_alloc&) {
    wispfield::imageio::Report("out of memory");
    status = wispfield::imageio::kExitOutOfMemory;
  } catch (const std::exception& e) {
    // Wherever it was thrown, the socket may be out of step.
    wispfield::imageio::Report(e.what());
    status = wispfield::imageio::kExitRefused;
  }
  std::_Exit(status);
}
