// The wispfield tool end to end: run as a child process on files, its results held
// against the same renders made through our host library.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "cli/EffectSession.h"
#include "cli/HostImage.h"
#include "cli/Options.h"
#include "piplreader/PiplReader.h"
#include "protocol/WispfieldParams.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli::testing {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;

// Folder contents other than the files a test put there: outputs and any temporary
// file left behind.
std::vector<std::string> Extra(const ScratchFolder& folder, const std::vector<std::string>& inputs) {
  std::vector<std::string> extra;
  for (const std::string& name : folder.Names()) {
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) extra.push_back(name);
  }
  return extra;
}

// ---------------------------------------------------------------- against the host library

struct HostCase {
  const char* what;
  std::vector<std::string> args;  // "MAP" stands for the map file
  std::function<void(minihost::Host&)> setup;
  bool map = false;
  int reduce = 1;
};

TEST(ToolRenderTest, EqualsTheSameRenderThroughTheHostLibrary) {
  ScratchFolder folder;
  const RawImage<uint8_t> source = NoiseRgba8(40, 30, 7);
  const RawImage<uint8_t> map = SmoothMap8(23, 17);  // another size: the host's copy fits it
  WriteRaw(folder / "in.png", source, TypeDesc::UINT8);
  WriteRaw(folder / "map.png", map, TypeDesc::UINT8);

  const HostCase cases[] = {
      {"amount only", {"--amount", "12"}, [](minihost::Host& h) { h.SetValue(Amount, 12.0); }},
      {"perpendicular on a hue map",
       {"--type", "perpendicular", "--amount", "15", "--angle-offset", "30", "--map", "MAP", "--property",
        "hue", "--map-softness", "3"},
       [](minihost::Host& h) {
         h.SetPopup(Type, 3);
         h.SetValue(Amount, 15.0);
         h.SetValue(AngleOffset, 30.0);
         h.SetPopup(Property, 7);
         h.SetValue(MapSoftness, 3.0);
       },
       true},
      {"direction fading, negative amount",
       {"--type", "direction-fading", "--amount=-20", "--revolutions", "1.5", "--map", "MAP"},
       [](minihost::Host& h) {
         h.SetPopup(Type, 5);
         h.SetValue(Amount, -20.0);
         h.SetValue(RidgeSmoothness, 1.5);
       },
       true},
      {"direction center, one thread",
       {"--type", "direction-center", "--amount", "25", "--ridge-smoothness", "2", "--threads", "1"},
       [](minihost::Host& h) {
         h.SetPopup(Type, 4);
         h.SetValue(Amount, 25.0);
         h.SetValue(RidgeSmoothness, 2.0);
       }},
      {"constant length at half size, wide pixels",
       {"--type", "constant-length", "--amount", "10", "--downsample", "2", "--pixel-aspect", "2:1"},
       [](minihost::Host& h) {
         h.SetPopup(Type, 2);
         h.SetValue(Amount, 10.0);
         h.SetDownsample({1, 2}, {1, 2});
         h.SetPixelAspect({2, 1});
       },
       false,
       2},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {(folder / "in.png").string(), "-o", (folder / "out.png").string(), "-q"};
    for (const std::string& a : c.args) args.push_back(a == "MAP" ? (folder / "map.png").string() : a);
    ToolResult run = Render(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");

    ReferenceHost reference;
    minihost::World input = WorldFromRgba8(source);
    if (c.reduce > 1) {
      // The tool hands the host layers reduced by its own box filter; so does this.
      HostImage full(source.width, source.height, Depth::k8);
      for (int y = 0; y < source.height; ++y) std::memcpy(full.Row(y), input.Row(y), full.RowBytes());
      HostImage small = Reduce(full, c.reduce, c.reduce);
      input = minihost::World(small.Width(), small.Height(), minihost::Depth::k8);
      for (int y = 0; y < small.Height(); ++y) std::memcpy(input.Row(y), small.Row(y), small.RowBytes());
    }
    minihost::World map_world = WorldFromRgba8(map);
    minihost::World output(input.width(), input.height(), minihost::Depth::k8);
    reference.host.SetInputLayer(&input);
    reference.host.SetLayer(VectorMap, c.map ? &map_world : nullptr);
    reference.host.SetTime(0, 1, 24);
    c.setup(reference.host);
    ASSERT_EQ(reference.host.Render(output), PF_Err_NONE);

    RawImage<uint8_t> written = ReadRaw<uint8_t>(folder / "out.png");
    EXPECT_EQ(FirstDifference(Rgba8FromWorld(output), written), "");
  }
}

// An uncompressed TIFF output of several threads is stored while the render runs; on one
// thread it is written after. The files are the same, byte for byte, at each depth and
// type, with a height no multiple of the strips.
TEST(ToolRenderTest, TiffStoredDuringTheRenderIsTheFileWrittenAfterIt) {
  ScratchFolder folder;
  const RawImage<uint8_t> source = NoiseRgba8(130, 150, 5);
  WriteRaw(folder / "map.png", SmoothMap8(130, 150), TypeDesc::UINT8);
  for (const auto& [name, type] :
       {std::pair{"in16.tif", TypeDesc::UINT16}, std::pair{"in32.tif", TypeDesc::FLOAT}}) {
    WriteRaw(folder / name, source, type);
    for (const std::vector<std::string>& effect :
         {std::vector<std::string>{"--type", "direction-center", "--amount", "25"},
          std::vector<std::string>{"--type", "natural", "--amount", "20", "--map",
                                   (folder / "map.png").string()}}) {
      SCOPED_TRACE(std::string(name) + " " + effect[1]);
      std::string written[2];
      for (const char* threads : {"1", "4"}) {
        std::vector<std::string> args = {
            (folder / name).string(), "-o", (folder / "out.tif").string(), "-q", "--threads", threads};
        args.insert(args.end(), effect.begin(), effect.end());
        ToolResult run = Render(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        written[threads[0] == '1' ? 0 : 1] = testing::ReadText(folder / "out.tif");
        fs::remove(folder / "out.tif");
      }
      EXPECT_FALSE(written[0].empty());
      EXPECT_EQ(written[0], written[1]);
    }
  }
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"in16.tif", "in32.tif", "map.png"}));
}

TEST(ToolRenderTest, KeyframedSequenceEqualsTheHostLibraryAtEachFrame) {
  ScratchFolder folder;
  const RawImage<uint8_t> frames[2] = {NoiseRgba8(32, 24, 1), NoiseRgba8(32, 24, 2)};
  WriteRaw(folder / "in.0001.png", frames[0], TypeDesc::UINT8);
  WriteRaw(folder / "in.0002.png", frames[1], TypeDesc::UINT8);
  // Amount from 4 at frame 1 to 30 at frame 3: 17 at frame 2. The angle is held. At
  // 29.97 frames a second the host counts 1001 ticks a frame on a 30000 clock.
  ToolResult run =
      Render({(folder / "in.####.png").string(), "-o", (folder / "out.%04d.png").string(), "--frames", "1-2",
              "--fps", "29.97", "--amount", "30@3,4@1", "--angle-offset", "45@0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Extra(folder, {"in.0001.png", "in.0002.png"}),
            (std::vector<std::string>{"out.0001.png", "out.0002.png"}));

  RawImage<uint8_t> written[2];
  for (int f = 1; f <= 2; ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    ReferenceHost reference;
    minihost::World input = WorldFromRgba8(frames[f - 1]);
    minihost::World output(input.width(), input.height(), minihost::Depth::k8);
    reference.host.SetInputLayer(&input);
    reference.host.SetKeyframes(Amount, {{1001, 4.0}, {3003, 30.0}});
    reference.host.SetValue(AngleOffset, 45.0);
    reference.host.SetTime(f * 1001, 1001, 30000);
    ASSERT_EQ(reference.host.Render(output), PF_Err_NONE);
    written[f - 1] = ReadRaw<uint8_t>(folder / ("out.000" + std::to_string(f) + ".png"));
    EXPECT_EQ(FirstDifference(Rgba8FromWorld(output), written[f - 1]), "");
  }

  // The same input at both frames: the frames differ by the keyframed amount alone.
  WriteRaw(folder / "still.png", frames[0], TypeDesc::UINT8);
  run = Render({(folder / "still.png").string(), "-o", (folder / "anim.##.png").string(), "--frames", "1-2",
                "--amount", "0@1,30@2", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FirstDifference(frames[0], ReadRaw<uint8_t>(folder / "anim.01.png")), "");
  EXPECT_NE(FirstDifference(frames[0], ReadRaw<uint8_t>(folder / "anim.02.png")), "");
}

// A sequence whose map is one file for every frame reads it once and hands it to each
// frame. Each frame still equals the same frame rendered alone: at its own depth (frame
// 2 is a 16-bit file, so the map must be read again at 16 bits for it), at half size,
// on one thread and with the next two frames read, at once, while one renders.
TEST(ToolRenderTest, SequenceWithOneMapEqualsEachFrameAlone) {
  ScratchFolder folder;
  WriteRaw(folder / "in.0001.png", NoiseRgba8(40, 30, 1), TypeDesc::UINT8);
  WriteRaw(folder / "in.0002.png", NoiseRgba8(40, 30, 2), TypeDesc::UINT16);
  WriteRaw(folder / "in.0003.png", NoiseRgba8(40, 30, 3), TypeDesc::UINT8);
  WriteRaw(folder / "map.png", SmoothMap8(23, 17), TypeDesc::UINT8);
  const std::vector<std::string> effect = {
      "--type",     "natural", "--amount",       "9", "--map",        (folder / "map.png").string(),
      "--property", "red",     "--map-softness", "2", "--downsample", "2",
      "-q"};
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("threads ") + threads);
    std::vector<std::string> args = {(folder / "in.####.png").string(),
                                     "-o",
                                     (folder / "seq.####.png").string(),
                                     "--frames",
                                     "1-3",
                                     "--threads",
                                     threads};
    args.insert(args.end(), effect.begin(), effect.end());
    ToolResult run = Render(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (int f = 1; f <= 3; ++f) {
      SCOPED_TRACE("frame " + std::to_string(f));
      const std::string number = "000" + std::to_string(f);
      std::vector<std::string> alone = {(folder / ("in." + number + ".png")).string(), "-o",
                                        (folder / "alone.png").string(), "--threads", threads};
      alone.insert(alone.end(), effect.begin(), effect.end());
      ToolResult single = Render(alone);
      ASSERT_EQ(single.exit_code, 0) << single.err;
      const std::string expected = ReadText(folder / "alone.png");
      EXPECT_FALSE(expected.empty());
      EXPECT_EQ(ReadText(folder / ("seq." + number + ".png")), expected);
      fs::remove(folder / "alone.png");
    }
  }
}

// One image with keyframes is rendered at frame 0, where the keys before it hold; with
// --frames N, at frame N.
TEST(ToolRenderTest, OneImageWithKeyframesRendersAtFrameZeroOrAtTheFrameGiven) {
  ScratchFolder folder;
  const RawImage<uint8_t> still = NoiseRgba8(32, 24, 3);
  WriteRaw(folder / "still.png", still, TypeDesc::UINT8);
  auto render = [&](const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> args = {(folder / "still.png").string(), "-o", (folder / name).string(), "-q"};
    args.insert(args.end(), options.begin(), options.end());
    ToolResult run = Render(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return ReadRaw<uint8_t>(folder / name);
  };
  const RawImage<uint8_t> at_zero = render("zero.png", {"--amount", "0@1,30@48"});
  EXPECT_EQ(FirstDifference(still, at_zero), "");
  const RawImage<uint8_t> at_48 = render("at48.png", {"--amount", "0@1,30@48", "--frames", "48"});
  const RawImage<uint8_t> thirty = render("thirty.png", {"--amount", "30"});
  EXPECT_NE(FirstDifference(still, thirty), "");
  EXPECT_EQ(FirstDifference(thirty, at_48), "");
}

// A sequence stops at its first failed frame, whether it reads, renders and writes frames
// in turn (one thread) or reads the next frame and writes the last one during a render:
// the frames before are written and reported in order, the failed one and every one
// after it are not, and the one message names the failure. What is wrong with an output
// is seen before any frame is rendered, so then nothing is written.
TEST(ToolRenderTest, SequenceStopsAtItsFirstFailedFrame) {
  struct Case {
    const char* what;
    std::function<void(const ScratchFolder&)> spoil;
    const char* message;
    bool first_written;
  };
  const Case cases[] = {
      {"frame 2 cannot be read", [](const ScratchFolder& f) { fs::remove(f / "in.0002.png"); },
       "cannot read '", true},
      {"frame 2 cannot be written", [](const ScratchFolder& f) { fs::create_directory(f / "out.0002.png"); },
       "cannot write '", false},
  };
  for (const Case& c : cases) {
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.what) + ", threads " + threads);
      ScratchFolder folder;
      for (int f = 1; f <= 4; ++f) {
        WriteRaw(folder / ("in.000" + std::to_string(f) + ".png"), NoiseRgba8(24, 16, f), TypeDesc::UINT8);
      }
      c.spoil(folder);
      const std::vector<std::string> before = folder.Names();
      ToolResult run = Render({(folder / "in.####.png").string(), "-o", (folder / "out.####.png").string(),
                               "--frames", "1-4", "--amount", "12", "--threads", threads});
      EXPECT_EQ(run.exit_code, 1) << run.err;
      EXPECT_EQ(run.err.rfind("wispfield: ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("0002.png"), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_EQ(run.out, c.first_written ? "wrote " + (folder / "out.0001.png").string() + "\n" : "");
      EXPECT_EQ(Extra(folder, before),
                c.first_written ? std::vector<std::string>{"out.0001.png"} : std::vector<std::string>{});
    }
  }
}

// ---------------------------------------------------------------- round trips at "Amount" 0

TEST(ToolRoundTripTest, EightBitPngWithTransparencyComesBackUnchanged) {
  ScratchFolder folder;
  const RawImage<uint8_t> source = NoiseRgba8(37, 21, 3);
  WriteRaw(folder / "in.png", source, TypeDesc::UINT8);
  ToolResult run =
      Render({(folder / "in.png").string(), "-o", (folder / "out.png").string(), "--amount", "0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  TypeDesc type;
  EXPECT_EQ(FileFormat(folder / "out.png", &type), "png");
  EXPECT_EQ(type, TypeDesc::UINT8);
  EXPECT_EQ(FirstDifference(source, ReadRaw<uint8_t>(folder / "out.png")), "");
}

TEST(ToolRoundTripTest, SixteenBitPngComesBackUnchanged) {
  ScratchFolder folder;
  // Values the host's 0..32768 range holds come back exactly; these include every
  // alpha kind and the ends of the range.
  RawImage<uint16_t> source{29, 13, 4, std::vector<uint16_t>(29 * 13 * 4)};
  uint32_t state = 12345;
  for (size_t i = 0; i < source.data.size(); ++i) {
    state = state * 1103515245u + 12345u;
    uint32_t host = (state >> 8) % 32769;
    if (i % 4 == 3 && (state >> 4) % 3 == 0) host = 32768;
    if (i < 8) host = i % 2 ? 32768 : 0;
    source.data[i] = HostToFile16(host);
  }
  WriteRaw(folder / "in.png", source, TypeDesc::UINT16);
  ToolResult run =
      Render({(folder / "in.png").string(), "-o", (folder / "out.png").string(), "--amount", "0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  TypeDesc type;
  FileFormat(folder / "out.png", &type);
  EXPECT_EQ(type, TypeDesc::UINT16);
  RawImage<uint16_t> back = ReadRaw<uint16_t>(folder / "out.png");
  ASSERT_EQ(back.data.size(), source.data.size());
  for (size_t i = 0; i < source.data.size(); ++i) ASSERT_EQ(back.data[i], source.data[i]) << "value " << i;
}

TEST(ToolRoundTripTest, FloatExrWithTransparencyComesBackUnchanged) {
  ScratchFolder folder;
  // Associated values c x a, with alphas and colours whose quotients and products are
  // exact in float, so that dividing on reading and multiplying on writing is exact.
  const float alphas[] = {1.0f, 0.5f, 0.25f, 0.75f, 0.375f, 0.0f, 0.125f};
  RawImage<float> source{17, 9, 4, std::vector<float>(17 * 9 * 4)};
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      float a = alphas[(x + 3 * y) % 7];
      for (int c = 0; c < 3; ++c)
        source.At(x, y, c) = a * static_cast<float>((x * 5 + y * 3 + c * 11) % 64) / 64.0f;
      // Over-bright straight colour survives at float depth.
      if (x == 1 && y == 1) source.At(x, y, 0) = a * 3.5f;
      source.At(x, y, 3) = a;
    }
  }
  WriteRaw(folder / "in.exr", source, TypeDesc::FLOAT, /*associated=*/true);
  ToolResult run =
      Render({(folder / "in.exr").string(), "-o", (folder / "out.exr").string(), "--amount", "0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  TypeDesc type;
  EXPECT_EQ(FileFormat(folder / "out.exr", &type), "openexr");
  EXPECT_EQ(type, TypeDesc::FLOAT);
  RawImage<float> back = ReadRaw<float>(folder / "out.exr");
  ASSERT_EQ(back.data.size(), source.data.size());
  for (size_t i = 0; i < source.data.size(); ++i) ASSERT_EQ(back.data[i], source.data[i]) << "value " << i;
}

TEST(ToolRoundTripTest, AlphaIsAssociatedForExrAndStraightForPng) {
  ScratchFolder folder;
  // PNG to EXR: the EXR holds colour x alpha.
  const RawImage<uint8_t> source = NoiseRgba8(16, 8, 5);
  WriteRaw(folder / "in.png", source, TypeDesc::UINT8);
  ToolResult run =
      Render({(folder / "in.png").string(), "-o", (folder / "mid.exr").string(), "--amount", "0", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  RawImage<float> mid = ReadRaw<float>(folder / "mid.exr");
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const float a = mid.At(x, y, 3);
      ASSERT_EQ(std::lround(a * 255.0f), source.At(x, y, 3));
      for (int c = 0; c < 3 && source.At(x, y, 3) != 0; ++c) {
        ASSERT_EQ(std::lround(mid.At(x, y, c) / a * 255.0f), source.At(x, y, c)) << x << "," << y << "," << c;
      }
    }
  }
  // And back: the PNG holds straight colour again, all of it.
  run = Render({(folder / "mid.exr").string(), "-o", (folder / "back.png").string(), "--amount", "0",
                "--depth", "8", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  RawImage<uint8_t> back = ReadRaw<uint8_t>(folder / "back.png");
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        if (c < 3 && source.At(x, y, 3) == 0) continue;  // no colour behind alpha 0
        ASSERT_EQ(back.At(x, y, c), source.At(x, y, c)) << x << "," << y << "," << c;
      }
    }
  }
}

// Grey, grey with alpha and RGB files come back with their own channels, not widened
// to RGBA.
TEST(ToolRoundTripTest, OneTwoAndThreeChannelInputsKeepTheirChannels) {
  ScratchFolder folder;
  for (int channels : {1, 2, 3}) {
    SCOPED_TRACE(channels);
    RawImage<uint8_t> source{5, 3, channels, std::vector<uint8_t>(static_cast<size_t>(15 * channels))};
    for (size_t i = 0; i < source.data.size(); ++i) source.data[i] = static_cast<uint8_t>(i * 37 % 256);
    const fs::path in = folder / ("in" + std::to_string(channels) + ".png");
    const fs::path out = folder / ("out" + std::to_string(channels) + ".png");
    WriteRaw(in, source, TypeDesc::UINT8);
    ToolResult run = Render({in.string(), "-o", out.string(), "--amount", "0", "-q"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    RawImage<uint8_t> back = ReadRaw<uint8_t>(out);
    EXPECT_EQ(back.channels, channels);
    EXPECT_EQ(back.data, source.data);
  }
}

// ---------------------------------------------------------------- errors

struct ErrorCase {
  const char* what;
  std::vector<std::string> args;  // IN, MAP, OUT, DIR stand for files in the folder
  int exit_code;
  const char* message;  // part of the one line on stderr
};

TEST(ToolErrorTest, EachFailureHasItsStatusItsMessageAndLeavesNoOutput) {
  ScratchFolder folder;
  WriteRaw(folder / "in.png", NoiseRgba8(12, 8, 9), TypeDesc::UINT8);
  WriteRaw(folder / "map.png", SmoothMap8(12, 8), TypeDesc::UINT8);
  const std::string png = ReadText(folder / "in.png");
  WriteText(folder / "corrupt.png", png.substr(0, png.size() / 2));
  WriteText(folder / "text.png", "this is not an image\n");
  // 40000 pixels wide, a few bytes on disk: refused from its header alone.
  WriteRaw(folder / "wide.png", RawImage<uint8_t>{40000, 1, 1, std::vector<uint8_t>(40000)}, TypeDesc::UINT8);
  fs::create_symlink(folder / "in.png", folder / "link.png");
  fs::create_hard_link(folder / "in.png", folder / "hard.png");
  const std::vector<std::string> inputs = {"corrupt.png", "hard.png", "in.png",  "link.png",
                                           "map.png",     "text.png", "wide.png"};

  const ErrorCase cases[] = {
      {"missing input", {"missing.png", "-o", "OUT"}, 1, "cannot read '"},
      {"corrupt input", {"corrupt.png", "-o", "OUT"}, 1, "cannot read '"},
      {"not an image", {"text.png", "-o", "OUT"}, 1, "cannot read '"},
      {"input too large", {"wide.png", "-o", "OUT"}, 1, "larger than the limit"},
      {"missing map", {"IN", "-o", "OUT", "--map", "nomap.png"}, 1, "nomap.png': no such file"},
      {"unknown option", {"IN", "-o", "OUT", "--bogus"}, 2, "--bogus"},
      {"no output", {"IN"}, 2, "--output"},
      {"bad type", {"IN", "-o", "OUT", "--type", "spiral"}, 2, "--type: expected one of"},
      {"bad number", {"IN", "-o", "OUT", "--amount", "lots"}, 2, "--amount: not a number"},
      {"number beyond any", {"IN", "-o", "OUT", "--amount", "1e400"}, 2, "--amount: out of range: '1e400'"},
      {"frame list with a frame twice",
       {"IN", "-o", "OUT", "--frames", "1-3,2"},
       2,
       "frame 2 is given twice"},
      {"amount out of range",
       {"IN", "-o", "OUT", "--amount", "500.5"},
       2,
       "\"Amount\" must lie between -500 and 500, got 500.5"},
      {"softness out of range",
       {"IN", "-o", "OUT", "--map-softness=-1"},
       2,
       "\"Map Softness\" must lie between 0 and 500"},
      {"revolutions out of range",
       {"IN", "-o", "OUT", "--type", "direction-center", "--revolutions", "101"},
       2,
       "\"Revolutions\" must lie between 0 and 100"},
      {"keyframe out of range",
       {"IN", "-o", "OUT", "--amount", "0@1,600@9", "--frames", "1"},
       2,
       "at frame 9"},
      {"keyframes on Type",
       {"IN", "-o", "OUT", "--type", "natural@1,perpendicular@5"},
       2,
       "\"Type\" cannot vary in time"},
      {"over the input", {"IN", "-o", "IN"}, 2, "refusing to write over"},
      {"over the input, spelled otherwise", {"IN", "-o", "DIR/./sub/../in.png"}, 2, "refusing to write over"},
      {"over the input through a link", {"IN", "-o", "link.png"}, 2, "refusing to write over"},
      {"over the input through a hard link", {"IN", "-o", "hard.png"}, 2, "refusing to write over"},
      {"over the map", {"IN", "-o", "MAP", "--map", "MAP"}, 2, "refusing to write over"},
      {"pattern without frames", {"in.####.png", "-o", "out.####.png"}, 2, "--frames"},
      {"sequence into one file", {"IN", "-o", "OUT", "--frames", "1-3"}, 2, "frame number placeholder"},
      {"missing output folder", {"IN", "-o", "DIR/none/out.png"}, 1, "cannot write '"},
      {"unknown output format", {"IN", "-o", "DIR/out.nosuchformat"}, 1, "cannot write '"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    for (const std::string& a : c.args) {
      if (a == "IN") {
        args.push_back((folder / "in.png").string());
      } else if (a == "MAP") {
        args.push_back((folder / "map.png").string());
      } else if (a == "OUT") {
        args.push_back((folder / "out.png").string());
      } else if (a.rfind("DIR/", 0) == 0) {
        args.push_back((folder.Path() / a.substr(4)).string());
      } else if (a.find(".png") != std::string::npos) {
        args.push_back((folder / a).string());
      } else {
        args.push_back(a);
      }
    }
    ToolResult run = Render(args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("wispfield: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Extra(folder, inputs), std::vector<std::string>{});
  }
  EXPECT_EQ(ReadText(folder / "in.png"), png);  // the input is untouched
}

TEST(ToolErrorTest, FailedRenderKeepsAnExistingOutputAsItWas) {
  ScratchFolder folder;
  WriteText(folder / "corrupt.png", "\x89PNG\r\n\x1a\n");
  WriteText(folder / "out.png", "the previous output");
  ToolResult run = Render({(folder / "corrupt.png").string(), "-o", (folder / "out.png").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(ReadText(folder / "out.png"), "the previous output");
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"corrupt.png", "out.png"}));
}

TEST(ToolErrorTest, MissingModuleIsNamed) {
  ScratchFolder folder;
  WriteRaw(folder / "in.png", NoiseRgba8(4, 4, 1), TypeDesc::UINT8);
  ToolResult run = RunTool({"--plugin", (folder / "none.so").string(), "render", (folder / "in.png").string(),
                            "-o", (folder / "out.png").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot load the plug-in"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("none.so"), std::string::npos) << run.err;
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"in.png"});
}

// ---------------------------------------------------------------- Ctrl-C

// On one thread; and on several into an uncompressed TIFF file, whose file is begun
// before the render and stored while it runs, and is to go all the same.
TEST(ToolInterruptTest, CtrlCDuringARenderLeavesNoOutput) {
  ScratchFolder folder;
  // Large and slow: long streaks of the fading type over a large frame.
  const RawImage<uint8_t> source = NoiseRgba8(1600, 1200, 11);
  WriteRaw(folder / "big.png", source, TypeDesc::UINT8);
  for (const auto& [output, threads] : {std::pair{"out.exr", "1"}, std::pair{"out.tif", "4"}}) {
    SCOPED_TRACE(output);
    TerminalTool tool({"--plugin", PluginPath(), "render", (folder / "big.png").string(), "-o",
                       (folder / output).string(), "--type", "direction-fading", "--amount", "400",
                       "--threads", threads, "--depth", "32"});
    // The bar is drawn once the tool has its handler in place and is about to render.
    ASSERT_TRUE(tool.WaitFor("rendering [")) << "no progress bar on the terminal";
    tool.TypeInterrupt();
    ToolResult run = tool.Finish();
    // Cleaned up, the tool ends by the signal, as the shell expects of a cancelled program.
    EXPECT_EQ(run.signal, SIGINT) << run.err;
    EXPECT_EQ(run.exit_code, -1) << run.err;
    EXPECT_NE(
        run.err.find("wispfield: cancelled by SIGINT; '" + (folder / output).string() + "' not written"),
        std::string::npos)
        << run.err;
    // The bar is wiped before the message.
    EXPECT_NE(run.err.find("\r\033[K"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(folder.Names(), std::vector<std::string>{"big.png"});
  }
}

// ---------------------------------------------------------------- the other commands

TEST(ToolCommandTest, ParamsShowsWhatTheModuleRegistered) {
  ToolResult run = RunTool({"--plugin", PluginPath(), "params"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ReferenceHost reference;
  ASSERT_EQ(reference.host.ParamCount(), ParamCount);
  // One line per parameter, in index order, starting with the index and the name.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < run.out.size()) {
    size_t end = run.out.find('\n', start);
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GT(lines.size(), static_cast<size_t>(ParamCount));
  for (int index = 1; index < ParamCount; ++index) {
    const PF_ParamDef& def = reference.host.Registered(index).def;
    EXPECT_EQ(lines[index + 1].rfind(std::to_string(index) + "  ", 0), 0u) << lines[index + 1];
    EXPECT_NE(lines[index + 1].find(def.name), std::string::npos) << lines[index + 1];
  }
  EXPECT_NE(lines[1 + Amount].find("-500 to 500"), std::string::npos) << lines[1 + Amount];
  EXPECT_NE(lines[1 + Amount].find("-100 to 100"), std::string::npos) << lines[1 + Amount];
  EXPECT_NE(lines[1 + MapSoftness].find("4 to 50"), std::string::npos) << lines[1 + MapSoftness];
  EXPECT_NE(lines[1 + Type].find("cannot time vary"), std::string::npos) << lines[1 + Type];
  EXPECT_NE(lines[1 + AngleOffset].find("disabled"), std::string::npos) << lines[1 + AngleOffset];
  EXPECT_NE(run.out.find("Natural|Constant Length|Perpendicular|Direction Center|Direction Fading"),
            std::string::npos);
}

// The tool's option table and the module agree: every slider and angle the module
// registers has its option, and no option names a parameter of another kind.
TEST(ToolCommandTest, EverySliderTheModuleRegistersHasItsOption) {
  ReferenceHost reference;
  for (int index = 1; index < reference.host.ParamCount(); ++index) {
    const PF_ParamDef& def = reference.host.Registered(index).def;
    const bool slider = def.param_type == PF_Param_FIX_SLIDER || def.param_type == PF_Param_ANGLE;
    EXPECT_EQ(SliderRow(index) < kSliderCount, slider) << def.name;
  }
}

// Host error codes reach the user in words, with the protocol's name, never as a number
// alone; a code the protocol does not name is said to be one.
TEST(ToolCommandTest, HostErrorCodesAreNamedInWords) {
  const std::pair<PF_Err, const char*> cases[] = {
      {PF_Err_OUT_OF_MEMORY, "out of memory (PF_Err_OUT_OF_MEMORY)"},
      {PF_Err_BAD_CALLBACK_PARAM, "bad callback parameter (PF_Err_BAD_CALLBACK_PARAM)"},
      {PF_Interrupt_CANCEL, "cancelled (PF_Interrupt_CANCEL)"},
      {PF_Err_CANNOT_PARSE_KEYFRAME_TEXT, "cannot parse keyframe text (PF_Err_CANNOT_PARSE_KEYFRAME_TEXT)"},
      {1234, "error code 1234"},
      {-7, "error code -7"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(DescribeError(code), text);
}

TEST(ToolCommandTest, AboutShowsTheModulesTextWithLineBreaks) {
  ToolResult run = RunTool({"--plugin", PluginPath(), "about"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ReferenceHost reference;
  reference.host.ResetOutData();
  ASSERT_EQ(reference.host.About(), PF_Err_NONE);
  std::string expected = reference.host.OutData()->return_msg;
  ASSERT_NE(expected.find('\r'), std::string::npos);
  std::replace(expected.begin(), expected.end(), '\r', '\n');
  EXPECT_EQ(run.out, expected + "\n");
}

TEST(ToolCommandTest, PiplReadsTheModulesPropertyList) {
  ToolResult run = RunTool({"pipl", PluginPath()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"MainEntry\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"Wispfield\""), std::string::npos) << run.out;
  run = RunTool({"pipl", "/nonexistent/module.so"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("/nonexistent/module.so"), std::string::npos) << run.err;
}

// A list that breaks the format is refused with exit status 1 and one line that says
// what is wrong; the module's own list, alone in a file, is shown.
TEST(ToolCommandTest, PiplRefusesDamagedListsInWords) {
  std::vector<uint8_t> module;
  {
    std::ifstream in(PluginPath(), std::ios::binary);
    module.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string origin, error;
  const auto ours = pipl::FindPiplInModule(module, &origin, &error);
  ASSERT_TRUE(ours) << error;
  auto at = [&](const char(&stored)[5]) {  // where a key is stored, its characters reversed
    const auto found = std::search(ours->begin(), ours->end(), stored, stored + 4);
    EXPECT_NE(found, ours->end()) << stored;
    return static_cast<size_t>(found - ours->begin());
  };
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    const char* says;
  };
  const Case cases[] = {
      {"sound", 0, 1, nullptr},
      {"kind renamed", at("dnik"), 'f',
       "file: the list has no Kind property (`kind`), which every effect's list has"},
      // The name's data: its length byte, then "Wispfield"; the fifth character.
      {"control character in the name", at("eman") + 12 + 1 + 4, 0x01,
       "file: the Name property (`name`) holds the control character 0x01 at character 5: \"Wisp\\x01ield\""},
      {"no list at all", 0, 0x89, "neither a module (a PE or ELF file) nor a property list"},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> list = *ours;
    list[c.offset] = c.value;
    const fs::path path = folder / "list.pipl";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(list.data()), list.size());
    ToolResult run = RunTool({"pipl", path.string()});
    if (!c.says) {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_NE(run.out.find("Match name     \"Wispfield\""), std::string::npos) << run.out;
      continue;
    }
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err,
              "wispfield: cannot read the property list of '" + path.string() + "': " + c.says + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST(ToolCommandTest, HelpAndVersion) {
  for (const char* command : {"render", "demo", "params", "about", "pipl"}) {
    ToolResult run = RunTool({command, "--help"});
    EXPECT_EQ(run.exit_code, 0) << command;
    EXPECT_NE(run.out.find(std::string("wispfield ") + command), std::string::npos) << run.out;
  }
  ToolResult run = RunTool({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("wispfield ", 0), 0u) << run.out;
  run = RunTool({});
  EXPECT_EQ(run.exit_code, 2);
  run = RunTool({"transmogrify"});
  EXPECT_EQ(run.exit_code, 2);
}

// The preview and the demo are run by the whole tool, which the tool becomes (the demo
// above); without it they fail in one line, having done nothing.
TEST(ToolCommandTest, PreviewAndDemoWithoutTheWholeToolFailInOneLine) {
  ScratchFolder folder;
  const std::string missing = (folder / "wispfield-full").string();
  ASSERT_EQ(::setenv("WISPFIELD_FULL", missing.c_str(), 1), 0);
  ToolResult demo = RunTool({"--plugin", PluginPath(), "demo", (folder / "demo").string()});
  ToolResult preview = RunTool({"--plugin", PluginPath(), "preview", (folder / "in.png").string()});
  ::unsetenv("WISPFIELD_FULL");
  for (const auto& [command, run] : {std::pair{"demo", demo}, std::pair{"preview", preview}}) {
    EXPECT_EQ(run.exit_code, 1) << command;
    EXPECT_EQ(run.err, "wispfield: " + std::string(command) + ": cannot start " + missing +
                           ", which runs it: No such file or directory\n");
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(folder / "demo"));
}

TEST(ToolCommandTest, DemoWritesTheFiveTypesAndAContactSheet) {
  ScratchFolder folder;
  ToolResult run = RunTool({"--plugin", PluginPath(), "demo", (folder / "demo").string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> names = {"constant-length.png",  "contact-sheet.png", "direction-center.png",
                                          "direction-fading.png", "map.png",           "natural.png",
                                          "perpendicular.png",    "source.png"};
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder / "demo"))
    found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, names);
  for (const std::string& name : names) {
    EXPECT_NE(run.out.find((folder / "demo" / name).string() + "\n"), std::string::npos) << name;
  }
  const RawImage<uint8_t> source = ReadRaw<uint8_t>(folder / "demo" / "source.png");
  for (const char* type :
       {"natural", "constant-length", "perpendicular", "direction-center", "direction-fading"}) {
    RawImage<uint8_t> result = ReadRaw<uint8_t>(folder / "demo" / (std::string(type) + ".png"));
    EXPECT_EQ(result.width, source.width) << type;
    EXPECT_EQ(result.height, source.height) << type;
    EXPECT_NE(FirstDifference(source, result), "") << type << " left the source as it was";
  }
  RawImage<uint8_t> sheet = ReadRaw<uint8_t>(folder / "demo" / "contact-sheet.png");
  EXPECT_GT(sheet.width, 7 * (source.width / 2));
}

}  // namespace
}  // namespace wispfield::cli::testing
