// The command line tool on bad files and bad places to write: truncated and corrupt
// PNG, TIFF and OpenEXR files, files whose headers claim a huge or an empty image,
// images of 2 and 5 channels, maps of a wildly different size, a folder it cannot write
// into and a disk that fills up. The tool runs as a child process (fork and exec, no
// shell). A refused file gives exit status 1 and one line on stderr naming it, leaves no
// output and no temporary file behind, and takes no memory for the pixels it refuses; an
// accepted one gives 0, the output and nothing on stderr. The inputs stay as they were.
//
// Two cases need the right to mount a small filesystem in a mount namespace of the
// test's own (root, or a user namespace that allows it): the full disk, which then skips
// (a file-size limit covers the same failing writes in a case of its own), and the folder
// it cannot write into, which falls back to a folder without write permission when not
// run as root and skips as root.
#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "cli/files/ImageFiles.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

extern char** environ;

namespace wispfield::reliability {
namespace {

namespace fs = std::filesystem;
using cli::testing::NoiseRgba8;
using cli::testing::RawImage;
using cli::testing::ReadText;
using cli::testing::ScratchFolder;
using cli::testing::TerminalScreen;
using cli::testing::TerminalTool;
using cli::testing::ToolResult;
using cli::testing::WriteRaw;
using cli::testing::WriteText;
using OIIO::TypeDesc;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// The most the tool may hold at once for the small images here, the sanitizers' own
// needs included: a refused header must not be followed by an allocation of what it
// claims.
constexpr long kMostMemoryKiB = 600 * 1024;

// ---------------------------------------------------------------- running the tool

struct ToolRun {
  int exit_code = -1;  // -1 when a signal ended it
  int signal = 0;
  long peak_kib = 0;  // the child's largest resident set
  std::string out;
  std::string err;
};

// How the child is limited before it starts the tool.
struct Limits {
  std::optional<rlim_t> file_size;  // bytes; writes beyond fail (EFBIG) instead of raising SIGXFSZ
  // A tool that hangs (on opening a pipe, say) is ended by SIGALRM after this long, and
  // the test fails on the signal instead of hanging too.
  unsigned alarm_seconds = 120;
};

ToolRun RunTool(std::vector<std::string> args, const Limits& limits = {}) {
  args.insert(args.begin(), {cli::testing::ToolPath(), "--plugin", WISPFIELD_MODULE_PATH});
  ScratchFolder logs;
  const std::string out_path = (logs / "stdout").string(), err_path = (logs / "stderr").string();

  // Under AddressSanitizer the leak checker would report OpenImageIO's own leak on some
  // damaged files; the suppressions the tool's tests use keep the tool's own leaks shown.
  std::vector<std::string> env_text;
  std::string lsan = std::string("suppressions=") + WISPFIELD_LSAN_SUPPRESSIONS + ":print_suppressions=0";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("LSAN_OPTIONS=", 0) == 0)
      lsan = entry.substr(13) + ":" + lsan;
    else
      env_text.push_back(std::move(entry));
  }
  env_text.push_back("LSAN_OPTIONS=" + lsan);

  // Everything the child needs is ready before the fork: after it, only calls that are
  // safe in a child of a threaded process.
  std::vector<char*> argv, env;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  struct rlimit file_limit {};
  if (limits.file_size) file_limit.rlim_cur = file_limit.rlim_max = *limits.file_size;

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &defaults, nullptr);
    if (limits.file_size) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &ignore, nullptr);
      ::setrlimit(RLIMIT_FSIZE, &file_limit);
    }
    // A pending alarm survives the exec.
    ::alarm(limits.alarm_seconds);
    ::execve(argv[0], argv.data(), env.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) throw std::runtime_error("wait4 failed");
  }
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.peak_kib = usage.ru_maxrss;
  run.out = ReadText(out_path);
  run.err = ReadText(err_path);
  return run;
}

// ---------------------------------------------------------------- bytes of image files

std::string ReadBytes(const fs::path& path) { return ReadText(path); }

void PutU32Be(std::string& bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}
void PutU16Le(std::string& bytes, std::size_t at, uint16_t v) {
  bytes[at] = static_cast<char>(v);
  bytes[at + 1] = static_cast<char>(v >> 8);
}
void PutU32Le(std::string& bytes, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
uint16_t U16Le(const std::string& bytes, std::size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes.at(at)) | static_cast<uint8_t>(bytes.at(at + 1))
                                                                        << 8);
}
uint32_t U32Le(const std::string& bytes, std::size_t at) {
  return static_cast<uint32_t>(U16Le(bytes, at)) | static_cast<uint32_t>(U16Le(bytes, at + 2)) << 16;
}

uint32_t Crc32(const std::string& bytes, std::size_t from, std::size_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = from; i < from + length; ++i) {
    crc ^= static_cast<uint8_t>(bytes[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG with a sound header claiming width x height (8-bit RGBA) and no pixels.
std::string PngHeaderOnly(uint32_t width, uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr(4 + 4 + 13 + 4, '\0');
  PutU32Be(ihdr, 0, 13);
  ihdr.replace(4, 4, "IHDR");
  PutU32Be(ihdr, 8, width);
  PutU32Be(ihdr, 12, height);
  ihdr[16] = 8;  // bits per channel
  ihdr[17] = 6;  // RGBA
  PutU32Be(ihdr, 21, Crc32(ihdr, 4, 17));
  // An empty first data chunk: readers take the header as complete on meeting it.
  std::string idat(12, '\0');
  idat.replace(4, 4, "IDAT");
  PutU32Be(idat, 8, Crc32(idat, 4, 4));
  std::string iend(12, '\0');
  iend.replace(4, 4, "IEND");
  PutU32Be(iend, 8, Crc32(iend, 4, 4));
  return png + ihdr + idat + iend;
}

// The same PNG with a byte of its compressed pixels changed, so the chunk's checksum no
// longer matches.
std::string PngWithDamagedPixels(std::string png) {
  const std::size_t idat = png.find("IDAT");
  if (idat == std::string::npos) throw std::runtime_error("no IDAT");
  png[idat + 6] = static_cast<char>(png[idat + 6] ^ 0x5A);
  return png;
}

// A little-endian TIFF with its first directory's width and length set.
std::string TiffWithSize(std::string tiff, uint32_t width, uint32_t height) {
  if (tiff.compare(0, 4, "II*\0", 4) != 0) throw std::runtime_error("not a little-endian TIFF");
  const std::size_t ifd = U32Le(tiff, 4);
  const uint16_t entries = U16Le(tiff, ifd);
  int patched = 0;
  for (uint16_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + 12u * i;
    const uint16_t tag = U16Le(tiff, entry);
    if (tag != 256 && tag != 257) continue;
    PutU16Le(tiff, entry + 2, 4);  // LONG
    PutU32Le(tiff, entry + 4, 1);
    PutU32Le(tiff, entry + 8, tag == 256 ? width : height);
    ++patched;
  }
  if (patched != 2) throw std::runtime_error("no width and length in the TIFF directory");
  return tiff;
}

// An OpenEXR file with its data window set to (x0, y0) - (x1, y1).
std::string ExrWithDataWindow(std::string exr, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  const std::string name("dataWindow\0box2i\0", 17);
  const std::size_t at = exr.find(name);
  if (at == std::string::npos) throw std::runtime_error("no data window");
  const std::size_t box = at + name.size() + 4;
  PutU32Le(exr, box, static_cast<uint32_t>(x0));
  PutU32Le(exr, box + 4, static_cast<uint32_t>(y0));
  PutU32Le(exr, box + 8, static_cast<uint32_t>(x1));
  PutU32Le(exr, box + 12, static_cast<uint32_t>(y1));
  return exr;
}

// An OpenEXR file whose table of line offsets points far outside it.
std::string ExrWithBadOffsets(std::string exr, int rows) {
  // The table follows the header, which ends with the first empty attribute name.
  std::size_t pos = 8;
  while (exr.at(pos) != '\0') {
    pos = exr.find('\0', pos) + 1;  // name
    pos = exr.find('\0', pos) + 1;  // type
    pos += 4 + U32Le(exr, pos);     // size and value
  }
  for (int i = 0; i < rows; ++i) {
    PutU32Le(exr, pos + 1 + 8u * static_cast<std::size_t>(i), 0x7FFFFF00u);
    PutU32Le(exr, pos + 5 + 8u * static_cast<std::size_t>(i), 0x00000100u);
  }
  return exr;
}

// Writes an image of `channels` channels of type T through OpenImageIO.
template <typename T>
void WriteChannels(const fs::path& path, int width, int height, int channels, TypeDesc type) {
  RawImage<T> image{width, height, channels,
                    std::vector<T>(static_cast<std::size_t>(width) * height * channels)};
  for (std::size_t i = 0; i < image.data.size(); ++i) {
    const double v = static_cast<double>((i * 37) % 251) / 250.0;
    if constexpr (std::is_floating_point_v<T>) {
      image.data[i] = static_cast<T>(v);
    } else {
      image.data[i] = static_cast<T>(v * std::numeric_limits<T>::max());
    }
  }
  WriteRaw(path, image, type);
}

// ---------------------------------------------------------------- a filesystem of our own

// A small tmpfs mounted over a folder, of a few pages or read-only, for a full disk and
// a folder no one may write into. Needs the right to mount (root); Mounted() tells.
//
// The mounts are made in a mount namespace of this process's own, which the tool it
// starts inherits: should the test be killed, they go with it instead of staying behind
// on the machine.
class TinyFilesystem {
 public:
  TinyFilesystem(const fs::path& where, unsigned long flags, const std::string& options) : where_(where) {
    fs::create_directories(where);
    mounted_ =
        OwnMountNamespace() && ::mount("wispfield-test", where.c_str(), "tmpfs", flags, options.c_str()) == 0;
  }
  ~TinyFilesystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  TinyFilesystem(const TinyFilesystem&) = delete;
  TinyFilesystem& operator=(const TinyFilesystem&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  static bool OwnMountNamespace() {
    static const bool own =
        ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return own;
  }

  fs::path where_;
  bool mounted_ = false;
};

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------- the cases

class ToolBadFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteRaw(folder_ / "in.png", NoiseRgba8(12, 8, 3), TypeDesc::UINT8);
    WriteRaw(folder_ / "map.png", cli::testing::SmoothMap8(12, 8), TypeDesc::UINT8);
    WriteChannels<uint16_t>(folder_ / "good.tif", 12, 8, 4, TypeDesc::UINT16);
    WriteChannels<float>(folder_ / "good.exr", 12, 8, 4, TypeDesc::HALF);
    const std::string png = ReadBytes(folder_ / "in.png");
    const std::string tif = ReadBytes(folder_ / "good.tif");
    const std::string exr = ReadBytes(folder_ / "good.exr");

    Put("truncated.png", png.substr(0, png.size() / 2));
    Put("corrupt.png", PngWithDamagedPixels(png));
    // Over the tool's limit of 32768 a side, yet under the image library's own limit of
    // 32 GB, so that the tool's check is the one that refuses them.
    Put("huge.png", PngHeaderOnly(40000, 40000));
    Put("zero.png", PngHeaderOnly(0, 8));
    Put("truncated.tif", tif.substr(0, tif.size() / 2));
    std::string bad_directory = tif;
    PutU32Le(bad_directory, 4, 0x7FFFFFF0u);
    Put("corrupt.tif", bad_directory);
    Put("huge.tif", TiffWithSize(tif, 40000, 40000));
    Put("enormous.tif", TiffWithSize(tif, 1000000, 1000000));
    Put("zero.tif", TiffWithSize(tif, 0, 8));
    Put("truncated.exr", exr.substr(0, exr.size() / 2));
    Put("corrupt.exr", ExrWithBadOffsets(exr, 8));
    // With room for the claimed image's table of line offsets (all zero), which the
    // library reads on opening the file.
    Put("huge.exr", ExrWithDataWindow(exr, 0, 0, 39999, 39999) + std::string(8 * 40000, '\0'));
    Put("zero.exr", ExrWithDataWindow(exr, 0, 0, -1, 7));
    // Within the tool's limits (137 million pixels), yet more than a float world holds.
    Put("wide.exr", ExrWithDataWindow(exr, 0, 0, 32767, 4199) + std::string(8 * 4200, '\0'));

    WriteChannels<uint8_t>(folder_ / "grey-alpha.png", 12, 8, 2, TypeDesc::UINT8);
    WriteChannels<uint8_t>(folder_ / "five.tif", 12, 8, 5, TypeDesc::UINT8);
    WriteChannels<float>(folder_ / "grey-alpha.exr", 12, 8, 2, TypeDesc::HALF);
    WriteChannels<float>(folder_ / "five.exr", 12, 8, 5, TypeDesc::HALF);
    WriteChannels<uint8_t>(folder_ / "map-wide.png", 3000, 1, 3, TypeDesc::UINT8);
    WriteChannels<uint8_t>(folder_ / "map-dot.png", 1, 1, 3, TypeDesc::UINT8);
    WriteChannels<uint8_t>(folder_ / "map-tall.png", 2, 5000, 3, TypeDesc::UINT8);

    Snapshot();
  }

  // Takes what is in the folder now as the inputs that must stay as they are.
  void Snapshot() {
    inputs_ = Names(folder_.Path());
    before_.clear();
    for (const std::string& name : inputs_)
      before_.push_back(fs::is_regular_file(folder_ / name) ? ReadBytes(folder_ / name) : "");
  }

  void Put(const std::string& name, const std::string& bytes) { WriteText(folder_ / name, bytes); }

  std::string In(const std::string& name) const { return (folder_ / name).string(); }

  // What every run must show, whatever its outcome.
  void ExpectInputsUntouched() const {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
      if (fs::is_regular_file(folder_ / inputs_[i])) {
        EXPECT_TRUE(ReadBytes(folder_ / inputs_[i]) == before_[i]) << inputs_[i] << " changed";
      }
    }
  }

  // A refusal: status 1, one line on stderr that starts with the tool's name and holds
  // `message`, nothing on stdout, no memory taken for a claimed image, nothing written.
  void ExpectRefused(const ToolRun& run, const std::string& message, const fs::path& output_folder) const {
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, kExitFailed) << run.err;
    EXPECT_EQ(run.err.rfind("wispfield: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_LT(run.peak_kib, kMostMemoryKiB);
    if (output_folder == folder_.Path()) {
      EXPECT_EQ(Names(folder_.Path()), inputs_) << "an output or a temporary file was left behind";
    } else if (fs::exists(output_folder)) {
      EXPECT_TRUE(Names(output_folder).empty()) << "an output or a temporary file was left behind";
    }
    ExpectInputsUntouched();
  }

  ScratchFolder folder_;
  std::vector<std::string> inputs_;
  std::vector<std::string> before_;
};

TEST_F(ToolBadFilesTest, DamagedFilesAreRefusedWithOneLineAndNoOutput) {
  struct Case {
    const char* input;
    const char* map;  // null: no map
    const char* message;
  };
  const Case cases[] = {
      {"truncated.png", nullptr, "cannot read '"},  {"corrupt.png", nullptr, "cannot read '"},
      {"truncated.tif", nullptr, "cannot read '"},  {"corrupt.tif", nullptr, "cannot read '"},
      {"truncated.exr", nullptr, "cannot read '"},  {"corrupt.exr", nullptr, "cannot read '"},
      {"in.png", "truncated.png", "cannot read '"}, {"in.png", "corrupt.exr", "cannot read '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.map ? std::string(" with map ") + c.map : ""));
    std::vector<std::string> args = {"render", In(c.input), "-o", In("out.png"), "-q"};
    if (c.map) args.insert(args.end(), {"--map", In(c.map)});
    const ToolRun run = RunTool(args);
    ExpectRefused(run, c.message, folder_.Path());
    // The line names the damaged file.
    EXPECT_NE(run.err.find(c.map ? c.map : c.input), std::string::npos) << run.err;
  }
}

TEST_F(ToolBadFilesTest, HeadersClaimingHugeOrEmptyImagesAreRefusedBeforeAnyPixelMemory) {
  struct Case {
    const char* input;
    const char* map;
    const char* message;
  };
  const std::string limit =
      "is larger than the limit of " + std::to_string(cli::kMaxImageSide) + " pixels a side";
  const Case cases[] = {
      {"huge.png", nullptr, "40000 x 40000 "},
      {"huge.tif", nullptr, "40000 x 40000 "},
      {"huge.exr", nullptr, "40000 x 40000 "},
      {"in.png", "huge.png", "40000 x 40000 "},
      {"wide.exr", nullptr, "32768 x 4200 at 32 bits a channel is more than the 2 GiB a host world can hold"},
      // Beyond the image library's own limit: refused by it, as cleanly.
      {"enormous.tif", nullptr, "cannot read '"},
      {"zero.png", nullptr, "cannot read '"},
      {"zero.tif", nullptr, "cannot read '"},
      {"zero.exr", nullptr, "cannot read '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.map ? std::string(" with map ") + c.map : ""));
    std::vector<std::string> args = {"render", In(c.input), "-o", In("out.exr"), "-q"};
    if (c.map) args.insert(args.end(), {"--map", In(c.map)});
    const ToolRun run = RunTool(args);
    ExpectRefused(run, c.message, folder_.Path());
    if (std::string(c.input).rfind("huge", 0) == 0 || (c.map && std::string(c.map).rfind("huge", 0) == 0)) {
      EXPECT_NE(run.err.find(limit), std::string::npos) << run.err;
    }
  }
}

TEST_F(ToolBadFilesTest, TwoAndFiveChannelsAndMapsOfAnySizeRenderToAnOutputOfTheInputsSize) {
  struct Case {
    const char* input;
    const char* map;
    const char* output;
    int width, height;
  };
  const Case cases[] = {
      {"grey-alpha.png", nullptr, "out.png", 12, 8}, {"grey-alpha.exr", nullptr, "out.exr", 12, 8},
      {"five.tif", nullptr, "out.tif", 12, 8},       {"five.exr", nullptr, "out.exr", 12, 8},
      {"in.png", "map-wide.png", "out.png", 12, 8},  {"in.png", "map-dot.png", "out.png", 12, 8},
      {"in.png", "map-tall.png", "out.png", 12, 8},  {"good.exr", "map-wide.png", "out.exr", 12, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.map ? std::string(" with map ") + c.map : ""));
    std::vector<std::string> args = {"render", In(c.input), "-o", In(c.output), "-q", "--amount", "4"};
    if (c.map) args.insert(args.end(), {"--map", In(c.map)});
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
    // The output, and nothing else beside the inputs.
    std::vector<std::string> expected = inputs_;
    expected.push_back(c.output);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(folder_.Path()), expected);
    auto out = OIIO::ImageInput::open(In(c.output));
    ASSERT_TRUE(out) << OIIO::geterror();
    EXPECT_EQ(out->spec().width, c.width);
    EXPECT_EQ(out->spec().height, c.height);
    out.reset();
    fs::remove(folder_ / c.output);
    ExpectInputsUntouched();
  }
}

// Every writer the tool reaches, at each depth it writes. Noise does not compress: about
// 260 KB as PNG, more in every other format, so each fills 16 or 64 KiB part way through.
struct WriterCase {
  const char* format;
  const char* depth;
};
constexpr WriterCase kWriters[] = {
    {"png", "8"},  {"png", "16"}, {"png", "32"}, {"tif", "8"}, {"tif", "16"}, {"tif", "32"}, {"exr", "8"},
    {"exr", "16"}, {"exr", "32"}, {"jpg", "8"},  {"tga", "8"}, {"dpx", "8"},  {"dpx", "16"}, {"bmp", "8"},
};

// A file-size limit fails the writes part way as a full disk does, and needs no rights.
TEST_F(ToolBadFilesTest, AFileSizeLimitLeavesNoOutputAndNoPartialFileInAnyFormat) {
  WriteRaw(folder_ / "big.png", NoiseRgba8(256, 256, 7), TypeDesc::UINT8);
  Snapshot();
  for (const WriterCase& c : kWriters) {
    const std::string name = std::string("out.") + c.format;
    SCOPED_TRACE(name + " at depth " + c.depth + " under a file size limit of 16 KiB");
    const ToolRun run =
        RunTool({"render", In("big.png"), "-o", In(name), "--depth", c.depth, "-q"}, Limits{16 * 1024});
    ExpectRefused(run, "cannot write '" + In(name) + "': File too large", folder_.Path());
  }
  {
    // The device that is always full is not a file to replace.
    SCOPED_TRACE("/dev/full");
    const ToolRun run = RunTool({"render", In("big.png"), "-o", "/dev/full", "-q"});
    ExpectRefused(run, "'/dev/full': not a regular file", folder_.Path());
  }
}

// The same on a filesystem that really fills up: a small one mounted for the test.
TEST_F(ToolBadFilesTest, AFullDiskLeavesNoOutputAndNoPartialFileInAnyFormat) {
  TinyFilesystem tiny(folder_ / "tiny", 0, "size=64k");
  if (!tiny.Mounted()) {
    GTEST_SKIP() << "no right to mount a small filesystem: writing onto a disk that fills up is not covered "
                    "(the file-size limit case fails the same writes)";
  }
  WriteRaw(folder_ / "big.png", NoiseRgba8(256, 256, 7), TypeDesc::UINT8);
  Snapshot();
  for (const WriterCase& c : kWriters) {
    const std::string name = std::string("out.") + c.format;
    SCOPED_TRACE(name + " at depth " + c.depth + " on a 64 KiB filesystem");
    const ToolRun run = RunTool(
        {"render", In("big.png"), "-o", (folder_ / "tiny" / name).string(), "--depth", c.depth, "-q"});
    ExpectRefused(run, "No space left on device", folder_ / "tiny");
  }
}

TEST_F(ToolBadFilesTest, AFolderThatCannotBeWrittenIntoLeavesNoOutput) {
  const fs::path locked = folder_ / "locked";
  // Root may write into any folder whatever its mode bits; a read-only filesystem stops
  // root too.
  TinyFilesystem read_only(locked, MS_RDONLY, "size=64k");
  if (!read_only.Mounted()) {
    if (::geteuid() == 0) GTEST_SKIP() << "root without the right to mount: no folder it cannot write into";
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  Snapshot();
  const ToolRun run = RunTool({"render", In("in.png"), "-o", (locked / "out.png").string(), "-q"});
  ExpectRefused(run, "cannot write '", locked);
  if (!read_only.Mounted()) fs::permissions(locked, fs::perms::owner_all);
}

// ---------------------------------------------------------------- files that are not files

// A pipe, a socket, a device or a folder where an image is expected, as the input, as the
// map or as a later frame of a sequence: refused at once by name, without waiting on it
// (opening a pipe to read waits for a writer that never comes).
TEST_F(ToolBadFilesTest, PipesDevicesAndFoldersAsInputsAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo((folder_ / "pipe.png").c_str(), 0644), 0);
  fs::copy_file(folder_ / "in.png", folder_ / "seq.0001.png");
  ASSERT_EQ(::mkfifo((folder_ / "seq.0002.png").c_str(), 0644), 0);
  fs::create_directory(folder_ / "folder.png");
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  const std::string socket_path = In("socket.png");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address), 0);
  ::close(socket);
  Snapshot();
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> written;  // frames before the bad one
  };
  const Case cases[] = {
      {{"render", In("pipe.png"), "-o", In("out.png")},
       "cannot read '" + In("pipe.png") + "': not a regular file",
       {}},
      {{"render", In("in.png"), "-o", In("out.png"), "--map", In("pipe.png")},
       "cannot read '" + In("pipe.png") + "': not a regular file",
       {}},
      {{"render", In("seq.####.png"), "-o", In("out.####.png"), "--frames", "1-2"},
       "cannot read '" + In("seq.0002.png") + "': not a regular file",
       {"out.0001.png"}},
      {{"render", In("socket.png"), "-o", In("out.png")},
       "cannot read '" + In("socket.png") + "': not a regular file",
       {}},
      {{"render", "/dev/zero", "-o", In("out.png")}, "cannot read '/dev/zero': not a regular file", {}},
      {{"render", In("folder.png"), "-o", In("out.png")},
       "cannot read '" + In("folder.png") + "': is a folder, not an image file",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.push_back("-q");
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.signal, 0) << "the tool hung or crashed";
    EXPECT_EQ(run.exit_code, kExitFailed) << run.err;
    EXPECT_EQ(run.err, "wispfield: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    std::vector<std::string> expected = inputs_;
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(folder_.Path()), expected);
    for (const std::string& name : c.written) fs::remove(folder_ / name);
    ExpectInputsUntouched();
  }
}

// ---------------------------------------------------------------- places to write

// An output that cannot be written is refused before anything is rendered, as a bad
// input is: the tool runs at a terminal on a frame that takes a while, and not even the
// progress bar appears. Nothing is made or changed.
TEST_F(ToolBadFilesTest, OutputsThatCannotBeWrittenAreRefusedBeforeAnyPixelIsRendered) {
  WriteRaw(folder_ / "slow.png", NoiseRgba8(1200, 900, 2), TypeDesc::UINT8);
  fs::create_directory(folder_ / "sub.png");
  fs::create_symlink("nowhere.png", folder_ / "dangling.png");
  fs::create_symlink("/dev/null", folder_ / "null.png");
  Put("taken.png", "an existing output");
  Put("taken.0002.png", "an existing frame");
  const long name_max = ::pathconf(folder_.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  const std::string too_long = std::string(static_cast<size_t>(name_max) + 1 - 4, 'n') + ".png";
  Snapshot();
  struct Case {
    std::string output;
    std::vector<std::string> options;
    std::string message;
  };
  const Case cases[] = {
      {"none/out.png", {}, "the folder 'none' does not exist"},
      {"slow.png/out.png", {}, "'slow.png' is not a folder"},
      {"out.nosuchformat", {}, "no image format is known for the extension '.nosuchformat'"},
      {"out", {}, "no image format is known for a name without an extension"},
      {too_long,
       {},
       "the name is " + std::to_string(too_long.size()) + " characters long, more than the " +
           std::to_string(name_max) + " its folder allows"},
      {"sub.png", {}, "is a folder"},
      {"dangling.png", {}, "a link to 'nowhere.png', which does not exist"},
      {"null.png", {}, "not a regular file"},
      {"taken.png", {"--no-clobber"}, "it exists, and --no-clobber leaves it as it is"},
      {"dangling.png", {"--no-clobber"}, "it exists, and --no-clobber leaves it as it is"},
      {"taken.####.png",
       {"--no-clobber", "--frames", "1-3"},
       "it exists, and --no-clobber leaves it as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output + (c.options.empty() ? "" : " " + c.options[0]));
    std::vector<std::string> args = {
        "--plugin", WISPFIELD_MODULE_PATH, "render",   "slow.png", "-o",        c.output,
        "--type",   "direction-fading",    "--amount", "400",      "--threads", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Wide enough for the longest message on one line.
    constexpr int kColumns = 1000;
    TerminalTool tool(args, kColumns, folder_.Path());
    const ToolResult run = tool.Finish();
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, kExitFailed) << run.err;
    EXPECT_EQ(run.err.find("rendering"), std::string::npos) << "a render started: " << run.err;
    const std::vector<std::string> shown = TerminalScreen::Of(run.err, kColumns).Visible();
    ASSERT_EQ(shown.size(), 1u) << run.err;
    EXPECT_EQ(shown[0].rfind("wispfield: cannot write '", 0), 0u) << shown[0];
    EXPECT_NE(shown[0].find(c.message), std::string::npos) << shown[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Names(folder_.Path()), inputs_) << "an output or a temporary file was left behind";
    ExpectInputsUntouched();
  }
}

// Outputs that can be written: through a link (the link stays, its target is written,
// in whatever folder it is), over a file whose permission bits are kept, a new file with
// the bits the user's umask leaves, and a name as long as the folder allows, whose
// temporary name fits as well.
TEST_F(ToolBadFilesTest, LinksAreWrittenThroughModesKeptAndLongNamesFit) {
  const fs::path elsewhere = folder_ / "elsewhere";
  fs::create_directory(elsewhere);
  WriteText(elsewhere / "target.png", "the previous output");
  fs::permissions(elsewhere / "target.png", fs::perms(0664));
  fs::create_symlink(elsewhere / "target.png", folder_ / "link.png");
  fs::create_symlink("link.png", folder_ / "chain.png");
  fs::create_directory(folder_ / "sub");
  fs::create_symlink("../elsewhere/relative.png", folder_ / "sub" / "relative.png");
  WriteText(elsewhere / "relative.png", "another previous output");
  fs::permissions(elsewhere / "relative.png", fs::perms(0600));
  Put("private.png", "a previous output");
  fs::permissions(folder_ / "private.png", fs::perms(0640));
  const long name_max = ::pathconf(folder_.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 0);
  const std::string longest = std::string(static_cast<size_t>(name_max) - 4, 'n') + ".png";
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  Snapshot();
  struct Case {
    std::string output;
    fs::path written;  // the file that must hold the image
    unsigned mode;
    bool no_clobber;
  };
  const Case cases[] = {
      {"link.png", elsewhere / "target.png", 0664, false},
      {"chain.png", elsewhere / "target.png", 0664, false},
      {"sub/relative.png", elsewhere / "relative.png", 0600, false},
      {"private.png", folder_ / "private.png", 0640, false},
      {"new.png", folder_ / "new.png", 0666 & ~umask_now, false},
      {"fresh.png", folder_ / "fresh.png", 0666 & ~umask_now, true},
      {longest, folder_ / longest, 0666 & ~umask_now, false},
  };
  const std::vector<std::string> elsewhere_names = Names(elsewhere);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 40));
    std::vector<std::string> args = {"render", In("in.png"), "-o", In(c.output), "-q", "--amount", "4"};
    if (c.no_clobber) args.push_back("--no-clobber");
    const ToolRun run = RunTool(args);
    EXPECT_EQ(run.exit_code, kExitOk) << run.err;
    EXPECT_EQ(run.err, "");
    auto out = OIIO::ImageInput::open(c.written.string());
    ASSERT_TRUE(out) << OIIO::geterror();
    EXPECT_EQ(out->spec().width, 12);
    out.reset();
    struct stat st {};
    ASSERT_EQ(::stat(c.written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // The links are still links, and nothing is left beside any of the files.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "link.png")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "chain.png")));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder_ / "sub" / "relative.png")));
    EXPECT_EQ(Names(elsewhere), elsewhere_names);
    EXPECT_EQ(Names(folder_ / "sub"), std::vector<std::string>{"relative.png"});
    // Beside the inputs, only a new file, which goes before the next case.
    std::vector<std::string> expected = inputs_;
    const bool is_new =
        c.written.parent_path() == folder_.Path() &&
        std::find(inputs_.begin(), inputs_.end(), c.written.filename().string()) == inputs_.end();
    if (is_new) expected.push_back(c.written.filename().string());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(folder_.Path()), expected);
    if (is_new) fs::remove(c.written);
  }
}

// ---------------------------------------------------------------- signals

const char* SignalName(int signal) {
  return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP";
}

// Ctrl-C, a termination request (a farm's time limit, `timeout`) and a hang-up, each sent
// once the tool is rendering, as seen on its terminal: the render stops, nothing is left
// behind, an existing output stays as it was, one line names the signal, and the tool
// ends by that signal.
TEST_F(ToolBadFilesTest, ASignalDuringARenderLeavesNothingAndEndsTheToolByIt) {
  // Slow enough to be caught rendering: long streaks of the fading type on one thread.
  WriteRaw(folder_ / "big.png", NoiseRgba8(1200, 900, 11), TypeDesc::UINT8);
  Put("out.exr", "the previous output");
  Snapshot();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(signal));
    TerminalTool tool({"--plugin", WISPFIELD_MODULE_PATH, "render", "big.png", "-o", "out.exr", "--type",
                       "direction-fading", "--amount", "400", "--threads", "1", "--depth", "32"},
                      80, folder_.Path());
    ASSERT_TRUE(tool.WaitFor("rendering [")) << "no progress line";
    tool.Signal(signal);
    const ToolResult run = tool.Finish();
    EXPECT_EQ(run.exit_code, -1) << run.err;
    EXPECT_EQ(run.signal, signal) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(TerminalScreen::Of(run.err, 80).Visible(),
              std::vector<std::string>{std::string("wispfield: cancelled by ") + SignalName(signal) +
                                       "; 'out.exr' not written"});
    EXPECT_EQ(Names(folder_.Path()), inputs_) << "an output or a temporary file was left behind";
    ExpectInputsUntouched();
  }
}

// A signal ignored when the tool starts (SIGHUP under nohup, SIGINT for a shell's
// background job) stays ignored: the render runs on and its output is written.
TEST_F(ToolBadFilesTest, ASignalIgnoredAtTheStartIsIgnoredThroughout) {
  WriteRaw(folder_ / "big.png", NoiseRgba8(600, 450, 11), TypeDesc::UINT8);
  Snapshot();
  for (const int signal : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(SignalName(signal));
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(signal, &ignore, &before), 0);
    std::optional<TerminalTool> tool;
    tool.emplace(
        std::vector<std::string>{"--plugin", WISPFIELD_MODULE_PATH, "render", "big.png", "-o", "out.png",
                                 "--type", "direction-fading", "--amount", "100", "--threads", "1"},
        80, folder_.Path(), signal);
    ::sigaction(signal, &before, nullptr);
    ASSERT_TRUE(tool->WaitFor("rendering [")) << "no progress line";
    tool->Signal(signal);
    const ToolResult run = tool->Finish();
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.exit_code, kExitOk) << run.err;
    EXPECT_EQ(run.out, "wrote out.png\n");
    auto out = OIIO::ImageInput::open(In("out.png"));
    ASSERT_TRUE(out) << OIIO::geterror();
    EXPECT_EQ(out->spec().width, 600);
    out.reset();
    fs::remove(folder_ / "out.png");
    EXPECT_EQ(Names(folder_.Path()), inputs_);
    ExpectInputsUntouched();
  }
}

// The same signals while the output is being written, sent the moment its temporary
// file appears. The signal may come before the file takes its name (the write is then
// thrown away and the old output stays) or, on a fast disk, just after (the render is
// then complete and the tool ends normally); either way nothing is left behind and the
// output is the old file or the whole new one, never a part of it.
TEST_F(ToolBadFilesTest, ASignalDuringAWriteLeavesTheOldOutputOrTheWholeNewOne) {
  // A large uncompressed float TIFF takes a while to write, after a render long enough
  // to start watching the folder in.
  WriteRaw(folder_ / "wide.png", NoiseRgba8(2400, 1600, 5), TypeDesc::UINT8);
  Put("out.tif", "the previous output");
  Snapshot();
  const std::string old_output = ReadBytes(folder_ / "out.tif");
  auto hidden_file = [&] {
    for (const std::string& name : Names(folder_.Path())) {
      if (name[0] == '.') return true;
    }
    return false;
  };
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(SignalName(signal));
    TerminalTool tool({"--plugin", WISPFIELD_MODULE_PATH, "render", "wide.png", "-o", "out.tif", "--amount",
                       "40", "--depth", "32", "--threads", "1"},
                      80, folder_.Path());
    // Once the render runs, the checks before it (which make a test file of their own)
    // are done: the next hidden file is the output's.
    ASSERT_TRUE(tool.WaitFor("rendering [")) << "no progress line";
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, folder_.Path().c_str(), IN_CREATE), 0);
    // On a machine fast enough to render and write before the watch began, the old
    // output is already replaced: then there is nothing to wait for.
    auto replaced = [&] { return fs::file_size(folder_ / "out.tif") != old_output.size(); };
    bool created = hidden_file();
    for (int waited = 0; !created && !replaced(); waited += 100) {
      ASSERT_LT(waited, 120'000) << "no temporary file appeared";
      struct pollfd ready {};
      ready.fd = watch;
      ready.events = POLLIN;
      if (::poll(&ready, 1, 100) != 1) continue;
      alignas(struct inotify_event) char events[4096];
      const ssize_t got = ::read(watch, events, sizeof events);
      ASSERT_GT(got, 0);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        if (event->len > 0 && event->name[0] == '.') created = true;
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    if (created) tool.Signal(signal);
    ::close(watch);
    const ToolResult run = tool.Finish();
    const std::vector<std::string> shown = TerminalScreen::Of(run.err, 80).Visible();
    RecordProperty(std::string("outcome_") + SignalName(signal), run.signal ? "cancelled" : "written");
    EXPECT_EQ(Names(folder_.Path()), inputs_) << "a temporary file was left behind";
    if (run.signal != 0) {
      EXPECT_EQ(run.signal, signal);
      EXPECT_EQ(shown, std::vector<std::string>{std::string("wispfield: cancelled by ") + SignalName(signal) +
                                                "; 'out.tif' not written"});
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(ReadBytes(folder_ / "out.tif") == old_output) << "the old output changed";
    } else {
      EXPECT_EQ(run.exit_code, kExitOk) << run.err;
      EXPECT_EQ(shown, std::vector<std::string>{});
      EXPECT_EQ(run.out, "wrote out.tif\n");
      auto out = OIIO::ImageInput::open(In("out.tif"));
      ASSERT_TRUE(out) << OIIO::geterror();
      std::vector<float> pixels(static_cast<size_t>(2400) * 1600 * 4);
      EXPECT_TRUE(out->read_image(0, 0, 0, 4, TypeDesc::FLOAT, pixels.data())) << out->geterror();
      // Back to the old output for the next signal.
      Put("out.tif", old_output);
    }
    ExpectInputsUntouched();
  }
}

}  // namespace
}  // namespace wispfield::reliability
