// The image helper (wispfield-imageio) under the tool: formats the tool does not handle
// itself come back as they went in, and whatever becomes of the helper (a crash, an
// abort, a hang, memory exhausted, a file it cannot read back, an interruption) is one
// line of refusal, with nothing left behind and no process left running. Also the
// stream between the two, on damaged input.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/files/FileText.h"
#include "cli/files/GeneralFiles.h"
#include "cli/imageio/Stream.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli::testing {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

// Environment variables for the tool (and so its helper) while this lives.
using Environment = std::vector<std::pair<std::string, std::string>>;

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment values) : values_(std::move(values)) {
    for (const auto& [name, value] : values_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : values_) ::unsetenv(name.c_str());
  }

 private:
  Environment values_;
};

// Built with a sanitizer whose shadow takes terabytes of address space, so that the
// helper applies no limit to its own.
bool UnderShadowSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A case of the memory limit, under such a sanitizer: said and passed over.
bool SkippedUnderShadowSanitizer(const std::string& what) {
  if (!UnderShadowSanitizer() || what.find("memory") == std::string::npos) return false;
  std::printf("skipped under a sanitizer, whose shadow holds the address space the limit would bound: %s\n",
              what.c_str());
  return true;
}

RawImage<uint8_t> Gradient8(int width, int height, int channels) {
  RawImage<uint8_t> image{width, height, channels, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c)
        image.data.push_back(static_cast<uint8_t>((x * 37 + y * 11 + c * 70) % 256));
    }
  }
  return image;
}

// A 10-bit DPX file of three channels covering every 10-bit value.
void WriteDpx10(const fs::path& path, int width, int height) {
  std::vector<uint16_t> data;
  for (int i = 0; i < width * height * 3; ++i) {
    const uint32_t v = static_cast<uint32_t>(i * 7) % 1024;
    data.push_back(static_cast<uint16_t>(v << 6 | v >> 4));  // the 10 bits at 16-bit scale
  }
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(width, height, 3, TypeDesc::UINT16);
  spec.attribute("oiio:BitsPerSample", 10);
  ASSERT_TRUE(out->open(path.string(), spec) && out->write_image(TypeDesc::UINT16, data.data()) &&
              out->close())
      << out->geterror();
}

int BitsPerSample(const fs::path& path) {
  auto in = OIIO::ImageInput::open(path.string());
  return in ? in->spec().get_int_attribute("oiio:BitsPerSample", 0) : -1;
}

// ---------------------------------------------------------------- formats

// At Amount 0 the effect passes every pixel through, so what the helper reads must be
// written back as it was: the same format, sample type and bits, channels and values.
// JPEG is lossy to write, so its decoded pixels are compared in a lossless PNG.
TEST(ImageHelperFormatTest, FilesOfOtherFormatsComeBackBitForBitAtAmountZero) {
  ScratchFolder folder;
  WriteRaw(folder / "in.jpg", Gradient8(33, 17, 3), TypeDesc::UINT8);
  WriteRaw(folder / "in.tga", NoiseRgba8(21, 13, 4), TypeDesc::UINT8);
  WriteRaw(folder / "rgb.tga", Gradient8(64, 48, 3), TypeDesc::UINT8);
  WriteRaw(folder / "grey.tga", Gradient8(19, 11, 1), TypeDesc::UINT8);
  WriteDpx10(folder / "in.dpx", 40, 26);
  {
    // Run-length encoded SGI.
    auto out = OIIO::ImageOutput::create("sgi");
    OIIO::ImageSpec spec(23, 9, 3, TypeDesc::UINT8);
    spec.attribute("compression", "rle");
    const RawImage<uint8_t> image = Gradient8(23, 9, 3);
    ASSERT_TRUE(out->open((folder / "rle.sgi").string(), spec) &&
                out->write_image(TypeDesc::UINT8, image.data.data()) && out->close());
  }
  struct Case {
    const char* input;
    const char* output;
    const char* format;  // of the output
    TypeDesc type;
    int bits;  // 0: not looked at
    int channels;
  };
  const Case cases[] = {
      {"in.jpg", "jpg-out.png", "png", TypeDesc::UINT8, 0, 3},
      {"in.tga", "out.tga", "targa", TypeDesc::UINT8, 0, 4},
      {"grey.tga", "grey-out.tga", "targa", TypeDesc::UINT8, 0, 1},
      {"in.dpx", "out.dpx", "dpx", TypeDesc::UINT16, 10, 3},
      {"rle.sgi", "out.sgi", "sgi", TypeDesc::UINT8, 0, 3},
      // Stored losslessly by default (at a size its writer can take: see the faults).
      {"rgb.tga", "rgb.jp2", "jpeg2000", TypeDesc::UINT8, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    ToolResult run =
        Render({(folder / c.input).string(), "-o", (folder / c.output).string(), "--amount", "0", "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    TypeDesc type;
    int channels = 0;
    EXPECT_EQ(FileFormat(folder / c.output, &type, &channels), c.format);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(channels, c.channels);
    if (c.bits) {
      EXPECT_EQ(BitsPerSample(folder / c.output), c.bits);
    }
    if (c.type == TypeDesc::UINT16) {
      EXPECT_EQ(ReadRaw<uint16_t>(folder / c.output).data, ReadRaw<uint16_t>(folder / c.input).data);
    } else {
      EXPECT_EQ(ReadRaw<uint8_t>(folder / c.output).data, ReadRaw<uint8_t>(folder / c.input).data);
    }
  }
}

// A Photoshop file (which the library reads but cannot write) decodes to its pixels; a
// cut one, or one whose run lengths point past its end, is refused in a line.
TEST(ImageHelperFormatTest, PhotoshopFilesDecodeOrAreRefusedInALine) {
  ScratchFolder folder;
  const int width = 4, height = 3;
  auto be16 = [](std::string* s, uint32_t v) {
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
  };
  auto be32 = [&](std::string* s, uint32_t v) {
    be16(s, v >> 16);
    be16(s, v & 0xffff);
  };
  std::string head = "8BPS";
  be16(&head, 1);
  head.append(6, '\0');
  be16(&head, 3);  // channels
  be32(&head, height);
  be32(&head, width);
  be16(&head, 8);                                                // bits
  be16(&head, 3);                                                // RGB
  for (int section = 0; section < 3; ++section) be32(&head, 0);  // colour mode, resources, layers
  std::string planes;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < width * height; ++i) planes.push_back(static_cast<char>((c * 80 + i * 7) % 256));
  }
  std::string raw = head;
  be16(&raw, 0);
  WriteText(folder / "ok.psd", raw + planes);
  WriteText(folder / "cut.psd", (raw + planes).substr(0, raw.size() + planes.size() - 10));
  std::string rle = head;
  be16(&rle, 1);
  for (int row = 0; row < 3 * height; ++row) be16(&rle, 60000);
  WriteText(folder / "runs.psd", rle +
                                     "\x05"
                                     "abc");

  ToolResult run =
      Render({(folder / "ok.psd").string(), "-o", (folder / "ok.png").string(), "--amount", "0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const RawImage<uint8_t> back = ReadRaw<uint8_t>(folder / "ok.png");
  ASSERT_EQ(back.channels, 3);
  for (int i = 0; i < width * height; ++i) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(back.data[i * 3 + c], (c * 80 + i * 7) % 256) << i << " " << c;
  }
  for (const char* name : {"cut.psd", "runs.psd"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> before = folder.Names();
    run = Render({(folder / name).string(), "-o", (folder / "bad.png").string(), "-q"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("wispfield: cannot read '" + (folder / name).string() + "': ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(folder.Names(), before);
  }
}

// ---------------------------------------------------------------- faults

// Whatever becomes of the helper is the one line naming the file and what happened,
// exit status 1, and no output; the tool itself never takes the signal.
TEST(ImageHelperFaultTest, EachFaultOfTheHelperIsOneLineOfRefusalAndNoOutput) {
  ScratchFolder folder;
  WriteRaw(folder / "in.jpg", Gradient8(16, 8, 3), TypeDesc::UINT8);
  // Read in process, so that the encoder's time limit is the only one that runs out.
  WriteRaw(folder / "in.png", Gradient8(16, 8, 3), TypeDesc::UINT8);
  WriteRaw(folder / "rgba.png", NoiseRgba8(16, 8, 5), TypeDesc::UINT8);
  // A 131-byte DDS file (an uncompressed header claiming no bits a pixel) on which the
  // library's reader spins for ever.
  {
    std::string dds = "DDS ";
    auto le32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) dds.push_back(static_cast<char>(v >> (8 * i)));
    };
    for (uint32_t v : {124u, 0x1007u, 64u, 64u, 0u, 0u, 0u}) le32(v);
    for (int i = 0; i < 11; ++i) le32(0);
    for (uint32_t v : {32u, 0x40u, 0u, 0u, 0u, 0u, 0u, 0u}) le32(v);  // pixel format: RGB, 0 bits
    for (uint32_t v : {0x1000u, 0u, 0u, 0u, 0u}) le32(v);
    dds.append("\x00\x01\x02", 3);
    ASSERT_EQ(dds.size(), 131u);
    WriteText(folder / "spin.dds", dds);
    // A 16 x 16 DXT1 file with 3 of its 128 bytes of blocks, which the library's reader
    // fills with zeros, reporting the read a success.
    dds = "DDS ";
    for (uint32_t v : {124u, 0x1007u, 16u, 16u, 0u, 0u, 0u}) le32(v);
    for (int i = 0; i < 11; ++i) le32(0);
    le32(32u), le32(0x4u), dds.append("DXT1");
    for (int i = 0; i < 5; ++i) le32(0);
    for (uint32_t v : {0x1000u, 0u, 0u, 0u, 0u}) le32(v);
    dds.append("abc");
    ASSERT_EQ(dds.size(), 131u);
    WriteText(folder / "cut.dds", dds);
  }
  // An IFF file cut short, which its reader also fills with zeros.
  WriteRaw(folder / "whole.iff", Gradient8(64, 64, 3), TypeDesc::UINT8);
  const std::string iff = ReadText(folder / "whole.iff");
  WriteText(folder / "cut.iff", iff.substr(0, iff.size() / 4));
  fs::remove(folder / "whole.iff");
  struct Case {
    const char* what;
    Environment environment;
    const char* input;
    const char* output;
    const char* message;  // after "wispfield: "
  };
  const Case cases[] = {
      {"a decoder that crashes",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:crash"}},
       "in.jpg",
       "out.tga",
       "cannot read 'IN': the decoder crashed (signal 11)"},
      {"a decoder that aborts",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:abort"}},
       "in.jpg",
       "out.tga",
       "cannot read 'IN': the decoder crashed (signal 6)"},
      {"a decoder that hangs",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:hang"}, {"WISPFIELD_IMAGEIO_TIMEOUT", "0.5"}},
       "in.jpg",
       "out.tga",
       "cannot read 'IN': the decoder took longer than 0.5 s and was stopped"},
      {"a decoder that exhausts its memory",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:oom"}, {"WISPFIELD_IMAGEIO_MEMORY", "1024"}},
       "in.jpg",
       "out.tga",
       "cannot read 'IN': the decoder ran out of memory (limit 1024 MiB)"},
      {"an encoder that crashes",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:crash"}},
       "in.png",
       "out.tga",
       "cannot write 'OUT': the encoder crashed (signal 11)"},
      {"an encoder that hangs",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:hang"}, {"WISPFIELD_IMAGEIO_TIMEOUT", "0.5"}},
       "in.png",
       "out.tga",
       "cannot write 'OUT': the encoder took longer than 0.5 s and was stopped"},
      // The library's JPEG-2000 writer reports success for an image less than 32 pixels
      // wide or high (here 16 x 8), writing 77 bytes and no codestream that
      // its own reader can take: read back, refused.
      {"a JPEG-2000 file too small for the writer",
       {},
       "rgba.png",
       "out.jp2",
       "cannot write 'OUT': the file written cannot be read back"},
      // A writer that reports success for a file it damaged: read back, refused.
      {"an encoder whose file cannot be read back",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:cut-output"}},
       "in.png",
       "out.jp2",
       "cannot write 'OUT': the file written cannot be read back"},
      {"a DDS file the library's reader spins on",
       {{"WISPFIELD_IMAGEIO_TIMEOUT", "2"}},
       "spin.dds",
       "out.tga",
       "cannot read 'IN': the decoder took longer than 2 s and was stopped"},
      {"a DXT1 DDS file whose blocks are cut short", {}, "cut.dds", "out.tga", "cannot read 'IN': "},
      {"an IFF file cut short", {}, "cut.iff", "out.tga", "cannot read 'IN': "},
      {"a time limit that is not a number",
       {{"WISPFIELD_IMAGEIO_TIMEOUT", "soon"}},
       "in.jpg",
       "out.tga",
       "cannot read 'IN': WISPFIELD_IMAGEIO_TIMEOUT: 'soon' is not a number of seconds above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkippedUnderShadowSanitizer(c.what)) continue;
    const std::string input = (folder / c.input).string();
    const std::string output = (folder / c.output).string();
    std::string expected = "wispfield: " + std::string(c.message);
    for (auto [token, value] : {std::pair<std::string, std::string>{"IN", input}, {"OUT", output}}) {
      if (const size_t at = expected.find("'" + token + "'"); at != std::string::npos) {
        expected.replace(at + 1, token.size(), value);
      }
    }
    const std::vector<std::string> before = folder.Names();
    ToolResult run;
    {
      ScopedEnvironment environment(c.environment);
      run = Render({input, "-o", output, "--amount", "3", "-q"});
    }
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    // The reason may say more after what is checked (the library's own words).
    EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(folder.Names(), before);
  }
}

// Standard output takes PNG, TIFF or OpenEXR alone: without --format, an input of
// another format is refused before it is read (the decoder, made to crash, is never
// reached), and nothing is written, not even a file named "-". With --format it goes.
TEST(ImageHelperFaultTest, StandardOutputsFormatIsCheckedBeforeTheInputIsRead) {
  ScratchFolder folder;
  WriteRaw(folder / "in.jpg", Gradient8(16, 8, 3), TypeDesc::UINT8);
  const std::string input = (folder / "in.jpg").string();
  const std::vector<std::string> before = folder.Names();
  {
    ScopedEnvironment environment(Environment{{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:crash"}});
    const ToolResult run = Render({input, "-o", "-", "-q"}, folder.Path());
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "wispfield: cannot write standard output: name its format with --format (png, tiff or exr)\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(folder.Names(), before);
  }
  const ToolResult run = Render({input, "-o", "-", "--format", "png", "-q"}, folder.Path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(folder.Names(), before);
}

// A crash of the helper is seen though the tool's parent left SIGCHLD ignored, and the
// helper gets its descriptors though the tool's standard input is closed (the temporary
// output file then opens as descriptor 0).
TEST(ImageHelperFaultTest, TheHelperWorksHoweverTheToolWasStarted) {
  ScratchFolder folder;
  WriteRaw(folder / "in.png", Gradient8(16, 8, 3), TypeDesc::UINT8);
  const std::vector<std::string> before = folder.Names();
  {
    ScopedEnvironment environment(Environment{{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:crash"}});
    const ToolResult run = RunTool({"--plugin", PluginPath(), "render", "in.png", "-o", "out.tga", "-q"},
                                   folder.Path(), ToolStart{.ignore_child_signals = true});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "wispfield: cannot write 'out.tga': the encoder crashed (signal 11)\n");
    EXPECT_EQ(folder.Names(), before);
  }
  for (const ToolStart start :
       {ToolStart{.ignore_child_signals = true}, ToolStart{.no_standard_input = true}}) {
    SCOPED_TRACE(start.no_standard_input ? "no standard input" : "SIGCHLD ignored");
    const ToolResult run =
        RunTool({"--plugin", PluginPath(), "render", "in.png", "-o", "out.tga", "--amount", "0", "-q"},
                folder.Path(), start);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(FirstDifference(ReadRaw<uint8_t>(folder / "in.png"), ReadRaw<uint8_t>(folder / "out.tga")), "");
    fs::remove(folder / "out.tga");
  }
}

// The pids of the running children of `pid`.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) children.push_back(child);
  }
  return children;
}

// Running (not ended and not a zombie awaiting its parent).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

// Whether process `pid` has `path` open.
bool HoldsOpen(pid_t pid, const fs::path& path) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// Whether process `pid` has a handler for `signal` (from /proc).
bool Catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (signal - 1)) & 1u;
  }
  return false;
}

// A signal to the tool while its helper hangs: the tool ends the helper and reaps it
// before it ends itself (Ctrl-C at its terminal, SIGTERM, SIGHUP), or, killed outright,
// takes the helper with it.
TEST(ImageHelperFaultTest, ASignalToTheToolLeavesNoHelperRunning) {
  ScratchFolder folder;
  WriteRaw(folder / "in.jpg", Gradient8(16, 8, 3), TypeDesc::UINT8);
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}};
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    std::optional<TerminalTool> tool;
    {
      ScopedEnvironment environment(Environment{{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:hang"}});
      tool.emplace(std::vector<std::string>{"--plugin", PluginPath(), "render", (folder / "in.jpg").string(),
                                            "-o", (folder / "out.tga").string()});
    }
    const pid_t pid = tool->Pid();
    // Once its helper hangs in the decoder, with the file open, and the tool catches
    // Ctrl-C.
    std::vector<pid_t> helpers;
    while (Alive(pid) && (helpers = Children(pid)).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(helpers.size(), 1u);
    while (Alive(pid) && Alive(helpers[0]) &&
           !(HoldsOpen(helpers[0], folder / "in.jpg") && Catches(pid, SIGINT))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Alive(pid));
    if (signal == SIGINT) {
      tool->TypeInterrupt();
    } else {
      ::kill(pid, signal);
    }
    ToolResult run = tool->Finish();
    EXPECT_EQ(run.signal, signal) << run.err;
    if (signal != SIGKILL) {
      EXPECT_NE(run.err.find("wispfield: cancelled by " + std::string(name) + "; '" +
                             (folder / "out.tga").string() + "' not written"),
                std::string::npos)
          << run.err;
      // Reaped by the tool itself.
      EXPECT_EQ(::kill(helpers[0], 0), -1);
    }
    // A tool gone without a word takes its helper with it: ended by the kernel, it is
    // then reaped by whoever inherits it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Alive(helpers[0]) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(Alive(helpers[0]));
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.jpg"});
  }
}

// ---------------------------------------------------------------- one helper for a run

// The helpers started while this lives: each appends its pid to a file (a test-only
// switch of the helper's), here outside the folders the tests look at.
class StartCount {
 public:
  StartCount()
      : environment_(Environment{{"WISPFIELD_IMAGEIO_TEST_STARTS", (folder_ / "starts").string()}}) {}
  std::vector<std::string> Pids() const {
    std::vector<std::string> pids;
    std::ifstream in(folder_ / "starts");
    for (std::string line; std::getline(in, line);) pids.push_back(line);
    return pids;
  }

 private:
  ScratchFolder folder_;
  ScopedEnvironment environment_;
};

std::string Frame(const char* stem, int frame, const char* extension) {
  char name[64];
  std::snprintf(name, sizeof name, "%s.%04d.%s", stem, frame, extension);
  return name;
}

// Every file of a run that goes through the helper goes through one helper: a single
// image's decode, encode and read-back, every frame of a sequence and its map, on one
// thread (each in turn) and on several (the next frame read and the last one written
// while one renders).
TEST(ImageHelperRunTest, EveryFileOfARunSharesOneHelper) {
  ScratchFolder folder;
  WriteRaw(folder / "one.jpg", Gradient8(40, 24, 3), TypeDesc::UINT8);
  WriteRaw(folder / "map.jpg", Gradient8(40, 24, 1), TypeDesc::UINT8);
  for (int f = 1; f <= 5; ++f)
    WriteRaw(folder / Frame("in", f, "tga"), NoiseRgba8(40, 24, f), TypeDesc::UINT8);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  std::vector<std::string> frames;
  for (int f = 1; f <= 5; ++f) frames.push_back(Frame("out", f, "jpg"));
  const Case cases[] = {
      {{"one.jpg", "-o", "one-out.jpg", "--amount", "6"}, {"one-out.jpg"}},
      {{"one.jpg", "-o", "one-out.tga", "--map", "map.jpg", "--amount", "6"}, {"one-out.tga"}},
      {{"in.####.tga", "-o", "out.####.jpg", "--frames", "1-5", "--map", "map.jpg", "--threads", "1"},
       frames},
      {{"in.####.tga", "-o", "out.####.jpg", "--frames", "1-5", "--map", "map.jpg", "--threads", "4"},
       frames},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " -o " + c.args[2] + " " + c.args.back());
    StartCount starts;
    std::vector<std::string> args = c.args;
    args.push_back("-q");
    const ToolResult run = Render(args, folder.Path());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string& output : c.outputs) {
      EXPECT_EQ(FileFormat(folder / output), output.substr(output.size() - 3) == "jpg" ? "jpeg" : "targa");
      fs::remove(folder / output);
    }
    EXPECT_EQ(starts.Pids().size(), 1u);
  }
}

// A fault on one frame of a sequence is the same one line as on a single file, the
// frames before it are written and the run stops there, as it does for a file it reads
// itself. The helper that served the frames before is the one ended by the fault: the
// time limit holds for each file a running helper takes, not only its first. (3 s: the
// first file's time includes the helper's start, slow under a sanitizer on a loaded
// machine, and the files before the fault must pass.)
TEST(ImageHelperRunTest, AFaultOnOneFrameEndsTheSequenceThereWithTheSameLine) {
  struct Case {
    const char* what;
    Environment environment;
    const char* message;  // after "wispfield: "
  };
  // The time limit covers each file of the run, the first one's helper start included,
  // which under a sanitizer on a busy machine takes seconds.
  const Case cases[] = {
      {"the decoder crashes on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:crash:in.0003.jpg"}},
       "cannot read 'in.0003.jpg': the decoder crashed (signal 11)"},
      {"the decoder aborts on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:abort:in.0003.jpg"}},
       "cannot read 'in.0003.jpg': the decoder crashed (signal 6)"},
      {"the decoder hangs on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:hang:in.0003.jpg"}, {"WISPFIELD_IMAGEIO_TIMEOUT", "8"}},
       "cannot read 'in.0003.jpg': the decoder took longer than 8 s and was stopped"},
      {"the decoder exhausts its memory on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:oom:in.0003.jpg"}, {"WISPFIELD_IMAGEIO_MEMORY", "1024"}},
       "cannot read 'in.0003.jpg': the decoder ran out of memory (limit 1024 MiB)"},
      {"the encoder crashes on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:crash:out.0003.tga"}},
       "cannot write 'out.0003.tga': the encoder crashed (signal 11)"},
      {"the encoder hangs on frame 3",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:hang:out.0003.tga"}, {"WISPFIELD_IMAGEIO_TIMEOUT", "8"}},
       "cannot write 'out.0003.tga': the encoder took longer than 8 s and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (SkippedUnderShadowSanitizer(c.what)) continue;
    ScratchFolder folder;
    for (int f = 1; f <= 5; ++f)
      WriteRaw(folder / Frame("in", f, "jpg"), Gradient8(24, 16, 3), TypeDesc::UINT8);
    const std::vector<std::string> before = folder.Names();
    StartCount starts;
    ToolResult run;
    {
      ScopedEnvironment environment(c.environment);
      // On one thread every file is taken in turn, so that what comes before the fault
      // is fixed.
      run = Render({"in.####.jpg", "-o", "out.####.tga", "--frames", "1-5", "--threads", "1", "-q"},
                   folder.Path());
    }
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "wispfield: " + std::string(c.message) + "\n");
    std::vector<std::string> expected = before;
    expected.push_back("out.0001.tga");
    expected.push_back("out.0002.tga");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder.Names(), expected);
    EXPECT_EQ(starts.Pids().size(), 1u);
  }
}

// Within one run (the scope), a file that ends the helper is refused as it always was,
// and the next file gets a fresh helper, which then serves the files after it; a
// refusal the helper makes itself leaves it serving. The time limit holds on each file.
// A helper ended from outside between files is replaced too.
TEST(ImageHelperRunTest, AFreshHelperServesTheFilesAfterOneThatEndedIt) {
  ScopedEnvironment helper(Environment{{"WISPFIELD_IMAGEIO", WISPFIELD_IMAGEIO_PATH}});
  ScratchFolder folder;
  WriteRaw(folder / "good.jpg", Gradient8(24, 16, 3), TypeDesc::UINT8);
  WriteRaw(folder / "bad.jpg", Gradient8(24, 16, 3), TypeDesc::UINT8);
  WriteText(folder / "text.jpg", "not an image at all");
  // The hang's short time limit is set for the faulty file alone: the good files after
  // it start a fresh helper, which under a sanitizer on a busy machine may itself take
  // seconds.
  struct Case {
    const char* what;
    Environment environment;
    Environment for_the_fault;
    const char* reason;
  };
  const Case cases[] = {
      {"crash",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:crash:bad.jpg"}},
       {},
       "the decoder crashed (signal 11)"},
      {"hang",
       {{"WISPFIELD_IMAGEIO_TEST_FAULT", "decode:hang:bad.jpg"}},
       {{"WISPFIELD_IMAGEIO_TIMEOUT", "3"}},
       "the decoder took longer than 3 s and was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironment environment(c.environment);
    StartCount starts;
    ImageHelperScope scope;
    auto read = [&](const char* name, std::string* error) {
      return ReadWithImageLibrary(folder / name, std::nullopt, nullptr, error, 1).has_value();
    };
    std::string error;
    ASSERT_TRUE(read("good.jpg", &error)) << error;
    ASSERT_TRUE(read("good.jpg", &error)) << error;
    EXPECT_EQ(starts.Pids().size(), 1u);
    {
      ScopedEnvironment fault(c.for_the_fault);
      EXPECT_FALSE(read("bad.jpg", &error));
    }
    EXPECT_EQ(error, "cannot read " + Named(folder / "bad.jpg") + ": " + c.reason);
    ASSERT_TRUE(read("good.jpg", &error)) << error;
    EXPECT_FALSE(read("text.jpg", &error));
    EXPECT_EQ(error.rfind("cannot read " + Named(folder / "text.jpg") + ": ", 0), 0u) << error;
    ASSERT_TRUE(read("good.jpg", &error)) << error;
    const std::vector<std::string> pids = starts.Pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    // The second serves on until the scope ends it. Ended between files (as the
    // system's out-of-memory killer would), it is replaced for the next file.
    const pid_t second = std::stoi(pids[1]);
    ASSERT_TRUE(Alive(second));
    ::kill(second, SIGKILL);
    // Until it can be reaped (a child of this process's), left for the scope to reap.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(second), &info, WEXITED | WNOWAIT), 0);
    ASSERT_TRUE(read("good.jpg", &error)) << error;
    EXPECT_EQ(starts.Pids().size(), 3u);
  }
}

// A signal while the run's helper waits for its next file (the input read, the frame
// rendering, the output still to write): the tool ends it and reaps it before it ends
// itself by the signal, and nothing is written.
TEST(ImageHelperRunTest, ASignalWhileTheHelperWaitsForItsNextFileEndsAndReapsIt) {
  ScratchFolder folder;
  // Slow enough to be caught rendering: long streaks of the fading type on one thread.
  WriteRaw(folder / "big.jpg", Gradient8(1200, 900, 3), TypeDesc::UINT8);
  for (const auto& [signal, name] : std::vector<std::pair<int, const char*>>{
           {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    TerminalTool tool({"--plugin", PluginPath(), "render", (folder / "big.jpg").string(), "-o",
                       (folder / "out.tga").string(), "--type", "direction-fading", "--amount", "400",
                       "--threads", "1"});
    ASSERT_TRUE(tool.WaitFor("rendering [")) << "no progress line";
    const std::vector<pid_t> helpers = Children(tool.Pid());
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_TRUE(Alive(helpers[0]));
    if (signal == SIGINT) {
      tool.TypeInterrupt();
    } else {
      tool.Signal(signal);
    }
    const ToolResult run = tool.Finish();
    EXPECT_EQ(run.signal, signal) << run.err;
    EXPECT_NE(run.err.find("wispfield: cancelled by " + std::string(name)), std::string::npos) << run.err;
    // Reaped by the tool itself, not left to the kernel's end of it.
    EXPECT_EQ(::kill(helpers[0], 0), -1);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"big.jpg"});
  }
}

// Landlock, where the kernel has it (5.13 on, and switched on).
bool KernelConfinesWrites() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 1;
}

// The helper writes into the descriptors the tool hands it and nowhere else: what it
// holds open while it writes is its socket, its standard streams and the one temporary
// file, and a helper that tries to make a socket, a file beside the output, or to open
// the output anew by its descriptor's name, is refused by the kernel.
TEST(ImageHelperRunTest, TheHelperCanWriteOnlyIntoTheDescriptorsItIsGiven) {
  ScratchFolder folder;
  WriteRaw(folder / "in.png", Gradient8(16, 8, 3), TypeDesc::UINT8);
  {
    std::optional<TerminalTool> tool;
    {
      ScopedEnvironment environment(Environment{{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:hang"}});
      tool.emplace(std::vector<std::string>{"--plugin", PluginPath(), "render", (folder / "in.png").string(),
                                            "-o", (folder / "out.tga").string()});
    }
    const pid_t pid = tool->Pid();
    std::vector<pid_t> helpers;
    // What the helper holds open, each by its kind: "null" (standard input, output, and
    // error silenced), "socket" (to the tool), "pipe" (its messages), "output" (a file
    // in the output's folder), or the name of anything else.
    std::vector<std::string> held;
    // Once the helper (not the tool's copy of itself on its way to become the helper)
    // holds the output's temporary file.
    while (Alive(pid)) {
      helpers = Children(pid);
      held.clear();
      std::error_code ec;
      for (pid_t helper : helpers) {
        std::ifstream command("/proc/" + std::to_string(helper) + "/cmdline");
        const std::string words((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
        if (words.find(std::string("\0serve\0", 7)) == std::string::npos) continue;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(helper) + "/fd", ec)) {
          const std::string target = fs::read_symlink(fd.path(), ec).string();
          held.push_back(target == "/dev/null"                             ? "null"
                         : target.rfind("socket:", 0) == 0                 ? "socket"
                         : target.rfind("pipe:", 0) == 0                   ? "pipe"
                         : fs::path(target).parent_path() == folder.Path() ? "output"
                                                                           : target);
        }
      }
      if (std::count(held.begin(), held.end(), "output") > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(helpers.size(), 1u);
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"null", "null", "null", "output", "pipe", "socket"}));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(tool->Finish().signal, SIGTERM);
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.png"});
  }
  if (!KernelConfinesWrites()) {
    std::printf(
        "skipped: this kernel offers no Landlock, so the helper's writes by name are not confined, and "
        "neither they nor its sockets are checked\n");
    return;
  }
  ScopedEnvironment environment(Environment{{"WISPFIELD_IMAGEIO_TEST_FAULT", "encode:escape"}});
  for (const char* output : {"out.tga", "out.sgi"}) {  // through the library's proxy, and by a name
    SCOPED_TRACE(output);
    const ToolResult run = Render({"in.png", "-o", output, "--amount", "0", "-q"}, folder.Path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(FirstDifference(ReadRaw<uint8_t>(folder / "in.png"), ReadRaw<uint8_t>(folder / output)), "");
  }
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in.png", "out.sgi", "out.tga"}));
}

// The tool itself maps none of the image library: its start-up binds a dozen libraries,
// not the library's couple of hundred. The dynamic loader lists what it would load.
TEST(ImageHelperStartTest, TheToolLoadsNoImageLibrary) {
  ToolResult run;
  {
    ScopedEnvironment environment(Environment{{"LD_TRACE_LOADED_OBJECTS", "1"}});
    run = RunTool({"--version"});
  }
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("libc.so"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("libOpenImageIO"), std::string::npos) << run.out;
}

// ---------------------------------------------------------------- the stream

std::string Serialized(const imageio::StreamHeader& header, const std::string& pixels) {
  return imageio::SerializeHeader(header) + pixels;
}

bool Parse(const std::string& bytes, imageio::StreamHeader* header, std::string* error, std::string* rest) {
  size_t at = 0;
  const imageio::ReadBytes read = [&](void* buffer, size_t size) -> long {
    const size_t n = std::min(size, bytes.size() - at);
    std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    return static_cast<long>(n);
  };
  const bool ok = imageio::ParseHeader(read, header, error);
  *rest = bytes.substr(at);
  return ok;
}

TEST(ImageStreamTest, AHeaderComesBackAsWrittenWithTheRowsAfterIt) {
  imageio::StreamHeader header;
  header.width = 3;
  header.height = 2;
  header.channels = 2;
  header.sample = imageio::Sample::kUint16;
  header.channel_names = {"Y", "A"};
  header.alpha_channel = 1;
  header.x = -5;
  header.y = 7;
  header.full_width = 10;
  header.full_height = 20;
  header.format = "dpx";
  header.file_type = "uint16";
  header.bits = 10;
  header.file_channels = 2;
  header.file_alpha = true;
  header.attributes = {{"Software", "string", std::string("a\nb\0", 4)}, {"weights", "float[2]", "12345678"}};
  const std::string pixels(header.PixelBytes(), '\x7f');
  imageio::StreamHeader back;
  std::string error, rest;
  ASSERT_TRUE(Parse(Serialized(header, pixels), &back, &error, &rest)) << error;
  EXPECT_EQ(rest, pixels);
  EXPECT_EQ(imageio::SerializeHeader(back), imageio::SerializeHeader(header));
  EXPECT_EQ(back.attributes[0].value, std::string("a\nb\0", 4));
  EXPECT_EQ(back.x, -5);
  EXPECT_EQ(back.bits, 10);
}

TEST(ImageStreamTest, DamagedOrOutsizedHeadersAreRefusedWithTheirReason) {
  imageio::StreamHeader header;
  header.width = 4;
  header.height = 4;
  header.channels = 3;
  header.channel_names = {"R", "G", "B"};
  const std::string good = imageio::SerializeHeader(header);
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"", "the stream ended before its header"},
      {"P6\n4 4\n255\n" + std::string(64, ' '), "the stream does not start with an image header"},
      {good.substr(0, good.size() / 2), "the stream's header ends early or is damaged"},
      {replaced("width 1\n4", "width 1\n0"), "the stream's header has a bad 'width' record"},
      {replaced("width 1\n4", "width 5\n40000"), "the stream's header has a bad 'width' record"},
      {replaced("height 1\n4", "height 2\n-4"), "the stream's header has a bad 'height' record"},
      {replaced("channels 1\n3", "channels 1\n2"), "the stream's channel names do not match its channels"},
      {replaced("sample 5\nuint8", "sample 5\nint64"), "the stream's header has a bad 'sample' record"},
      {replaced("pixels 48", "pixels 47"), "the stream's pixel count does not match its size"},
      {replaced("alpha 2\n-1", "alpha 1\n3"),
       "the stream's alpha or depth channel is not one of its channels"},
      {replaced("format 0\n", "format 99999999999\n"), "the stream's header is too large"},
      {replaced("format 0\n", "format x\n"), "the stream's header is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    imageio::StreamHeader back;
    std::string error, rest;
    EXPECT_FALSE(Parse(c.bytes, &back, &error, &rest));
    EXPECT_EQ(error, c.error);
  }
  // At the limits: 32768 x 32768 is accepted, as the tool's own limit.
  std::string error, rest;
  imageio::StreamHeader big;
  big.width = big.height = 32768;
  big.channels = 1;
  imageio::StreamHeader back;
  EXPECT_TRUE(Parse(imageio::SerializeHeader(big), &back, &error, &rest)) << error;
  big.width = 32769;
  EXPECT_FALSE(Parse(imageio::SerializeHeader(big), &back, &error, &rest));
}

}  // namespace
}  // namespace wispfield::cli::testing
