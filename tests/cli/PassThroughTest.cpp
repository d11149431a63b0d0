// What passes through the tool comes back as it was: rendered at Amount 0, PNG, TIFF
// and OpenEXR files keep every value bit for bit, their channels and types, and
// OpenEXR's windows and attributes; standard input and output work in a pipe; files the
// tool would read only in part are refused.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;
using OIIO::ImageSpec;
using OIIO::TypeDesc;
using testing::ReadText;
using testing::Render;
using testing::RunTool;
using testing::ScratchFolder;
using testing::ToolResult;

// Values that no round trip through the host's own pixels would give back: 16-bit
// values between the host's steps, colour under zero alpha, over-bright colour, and
// associated colour whose quotient by alpha is inexact.
std::vector<float> Values(const ImageSpec& spec) {
  // Both flags matter below: integer types keep values within 0 to 1, while half and float also
  // receive values above 1.
  const bool floating = spec.format == TypeDesc::HALF || spec.format == TypeDesc::FLOAT;
  std::vector<float> values(spec.image_pixels() * static_cast<size_t>(spec.nchannels));
  uint32_t state = 7;
  for (size_t i = 0; i < values.size(); ++i) {
    // A fixed seed and a 32-bit generator that wraps on overflow give the same values on every
    // run, so a failure at "value i" can be reproduced.
    state = state * 1664525u + 1013904223u;
    // The top 23 bits over 2^23 lie in [0, 1) and fit a float exactly. The first state is
    // 1025555898, which shifts to 2003038 and gives about 0.2388.
    float v = static_cast<float>(state >> 9) / 8388608.0f;
    // Every seventh value, from index 0, may reach just under 3. In a floating file the first
    // value becomes about 0.716.
    if (floating && i % 7 == 0) v *= 3.0f;
    values[i] = v;
  }
  if (spec.alpha_channel >= 0) {
    // Every fifth pixel becomes fully transparent. With four channels and alpha at 3, that clears
    // indices 3, 23, 43 and so on.
    for (size_t p = 0; p < spec.image_pixels(); p += 5) {
      values[p * spec.nchannels + static_cast<size_t>(spec.alpha_channel)] = 0.0f;  // colour kept under it
    }
  }
  return values;
}

// Returns void because gtest's ASSERT macros need it. A failed assertion leaves only this helper,
// and the calling test runs on with the failure recorded.
void Write(const fs::path& path, const ImageSpec& spec) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  const std::vector<float> values = Values(spec);
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  // The buffer is always float, and OpenImageIO converts it to spec.format. In an 8-bit file
  // 0.2388 is stored as 61 and reads back as 61/255, about 0.2392, so the tests compare against
  // the file and not against Values().
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
  // Closing can still flush data, so its result counts as part of the write.
  ASSERT_TRUE(out->close());
}

struct Read {
  ImageSpec spec;
  std::vector<float> values;
};

// Reads the first image of a file as interleaved floats, so that value i belongs to channel i %
// nchannels of pixel i / nchannels. A file that does not open gives a Read without values, which
// fails the size comparison against a readable input.
Read ReadBack(const fs::path& path) {
  ImageSpec config;
  // Without this hint OpenImageIO multiplies straight colour by alpha while reading. Colour under
  // zero alpha would then read as 0 on both sides, and its loss would go unnoticed.
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path.string(), &config);
  if (!in) return {};
  Read read{in->spec(), {}};
  read.values.resize(read.spec.image_pixels() * static_cast<size_t>(read.spec.nchannels));
  in->read_image(0, 0, 0, read.spec.nchannels, TypeDesc::FLOAT, read.values.data());
  return read;
}

struct Case {
  // Serves as file name, trace label and, through its extension, choice of the format written.
  const char* name;
  std::function<ImageSpec()> spec;
};

// Builds a spec whose values reach the file as given. `alpha` is a channel index, -1 for none;
// `straight` matters only when there is an alpha channel.
ImageSpec Spec(int width, int height, int channels, TypeDesc type, int alpha = -1, bool straight = true) {
  ImageSpec spec(width, height, channels, type);
  // Set even when it is -1, so that the result does not depend on what the ImageSpec constructor
  // assumes from the channel count.
  spec.alpha_channel = alpha;
  // Tells the writer that the colour is not multiplied by alpha. Without it, OpenImageIO would
  // divide colour by alpha for a PNG, changing the values. Associated cases pass false.
  if (straight && alpha >= 0) spec.attribute("oiio:UnassociatedAlpha", 1);
  return spec;
}

TEST(PassThroughTest, AtAmountZeroEveryFileComesBackBitForBit) {
  const std::vector<Case> cases = {
      {"half-window-depth.exr",
       [] {
         // A 60 x 40 crop at +50+25 of a 200 x 100 frame, with depth, a comment and a
         // matrix.
         ImageSpec spec = Spec(60, 40, 5, TypeDesc::HALF, 3, false);
         spec.channelnames = {"R", "G", "B", "A", "Z"};
         // Marks index 4, the "Z" named above, as depth; the name and the index have to agree.
         spec.z_channel = 4;
         // The data covers x 50 to 109 and y 25 to 64, strictly inside the frame, so an output
         // that dropped the offset or the full size would differ.
         spec.x = 50, spec.y = 25, spec.full_width = 200, spec.full_height = 100;
         spec.attribute("comment", "kept");
         // Sixteen different entries, so that a shifted or transposed matrix shows: element 13 is
         // 14, where a transposed one would have 8.
         const float matrix[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
         spec.attribute("worldToCamera", TypeDesc::TypeMatrix, matrix);
         return spec;
       }},
      {"float-views.exr",
       [] {
         ImageSpec spec = Spec(33, 21, 7, TypeDesc::FLOAT, 3, false);
         // Beyond RGBA there is a second set of colour names with a prefix and a plain extra
         // channel. The names are compared in order later.
         spec.channelnames = {"R", "G", "B", "A", "left.R", "left.G", "mask"};
         return spec;
       }},
      {"grey8.tif", [] { return Spec(31, 17, 1, TypeDesc::UINT8); }},
      {"float-associated.tif", [] { return Spec(31, 70, 4, TypeDesc::FLOAT, 3, false); }},
      {"rgb16-planar-lzw.tif",
       [] {
         ImageSpec spec = Spec(29, 90, 3, TypeDesc::UINT16);
         spec.attribute("compression", "lzw");
         // Stores each channel in planes of its own. ReadBack() interleaves them again, so this
         // and the compression shape the input on disk and are not themselves compared.
         spec.attribute("tiff:planarconfig", "separate");
         return spec;
       }},
      {"rgba16.png", [] { return Spec(29, 13, 4, TypeDesc::UINT16, 3); }},
      {"grey-alpha16.png", [] { return Spec(29, 13, 2, TypeDesc::UINT16, 1); }},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = folder / c.name;
    // The prefix keeps the extension, so each output has its input's format.
    const fs::path out = folder / ("out-" + std::string(c.name));
    Write(in, c.spec());
    ToolResult run = Render({in.string(), "-o", out.string(), "--amount", "0", "-q"});
    // Stops here on failure, since the comparisons below need the output file.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const Read before = ReadBack(in);
    const Read after = ReadBack(out);
    EXPECT_EQ(after.spec.format, before.spec.format);
    EXPECT_EQ(after.spec.channelnames, before.spec.channelnames);
    EXPECT_EQ(after.spec.x, before.spec.x);
    EXPECT_EQ(after.spec.y, before.spec.y);
    EXPECT_EQ(after.spec.full_width, before.spec.full_width);
    EXPECT_EQ(after.spec.full_height, before.spec.full_height);
    // A missing attribute reads as an empty string, so this line also holds for the cases without
    // a comment, and fails if the tool adds one.
    EXPECT_EQ(after.spec.get_string_attribute("comment"), before.spec.get_string_attribute("comment"));
    const OIIO::ParamValue* matrix = after.spec.find_attribute("worldToCamera");
    // Only inputs that carry the matrix require one in the output. The pointer is asserted before
    // it is dereferenced.
    if (before.spec.find_attribute("worldToCamera")) {
      ASSERT_TRUE(matrix);
      EXPECT_EQ(static_cast<const float*>(matrix->data())[13], 14.0f);
    }
    // Must come before the loop, which indexes both vectors by the input's size.
    ASSERT_EQ(after.values.size(), before.values.size());
    for (size_t i = 0; i < before.values.size(); ++i) {
      // Compares bits, not numbers: 0 and -0 count as different. The 8-bit, 16-bit and half values
      // each convert to distinct floats, so equal floats here mean equal stored values.
      ASSERT_EQ(std::memcmp(&after.values[i], &before.values[i], sizeof(float)), 0)
          << "value " << i << ": " << after.values[i] << " for " << before.values[i];
    }
  }
}

// --format, --bits and --compression choose otherwise than the input; other formats
// keep the channel count and take the nearest type they store.
TEST(PassThroughTest, OutputChoicesAndOtherFormats) {
  ScratchFolder folder;
  Write(folder / "rgba16.png", Spec(20, 10, 4, TypeDesc::UINT16, 3));
  Write(folder / "grey-half.exr", [] {
    ImageSpec spec = Spec(20, 10, 1, TypeDesc::HALF);
    spec.channelnames = {"Y"};
    return spec;
  }());
  Write(folder / "rgb8.tif", Spec(20, 10, 3, TypeDesc::UINT8));
  // One run: extra options for an input, and the format name, sample type and channel count its
  // output must have.
  struct Choice {
    const char* input;
    std::vector<std::string> args;
    const char* output;
    TypeDesc type;
    int channels;
    const char* format;
  };
  // With no --bits, a 16-bit input becomes float in OpenEXR but an 8-bit one becomes half: half
  // has 11 significant bits, enough to tell 256 levels apart but not 65536. "h.out" has no image
  // extension, so there the format comes from --format alone.
  const Choice choices[] = {
      {"rgba16.png", {"--bits", "8"}, "a.png", TypeDesc::UINT8, 4, "png"},
      {"rgba16.png", {}, "b.exr", TypeDesc::FLOAT, 4, "openexr"},
      {"rgba16.png", {"--bits", "16"}, "c.exr", TypeDesc::HALF, 4, "openexr"},
      {"grey-half.exr", {}, "d.tif", TypeDesc::HALF, 1, "tiff"},
      {"grey-half.exr", {}, "e.png", TypeDesc::UINT16, 1, "png"},
      {"grey-half.exr", {"--bits", "32"}, "f.exr", TypeDesc::FLOAT, 1, "openexr"},
      {"rgb8.tif", {}, "g.exr", TypeDesc::HALF, 3, "openexr"},
      {"rgb8.tif", {"--format", "png", "--compression", "9"}, "h.out", TypeDesc::UINT8, 3, "png"},
      {"rgb8.tif", {"--depth", "32"}, "i.tif", TypeDesc::FLOAT, 3, "tiff"},
  };
  for (const Choice& c : choices) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {(folder / c.input).string(), "-o", (folder / c.output).string(), "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolResult run = Render(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Starts as an unknown type, and channels as 0, so values that were never filled in cannot
    // match an expectation.
    TypeDesc type;
    int channels = 0;
    EXPECT_EQ(testing::FileFormat(folder / c.output, &type, &channels), c.format);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(channels, c.channels);
  }
  // Refused before rendering, naming why.
  ToolResult jpeg =
      Render({(folder / "rgb8.tif").string(), "-o", (folder / "x.jpg").string(), "--bits", "16"});
  EXPECT_EQ(jpeg.exit_code, 1);
  // Compares all of standard error, so an additional warning or a second message would fail as
  // well.
  EXPECT_EQ(jpeg.err, "wispfield: cannot write '" + (folder / "x.jpg").string() +
                          "': --bits and --compression apply to PNG, TIFF and OpenEXR files\n");
  ToolResult png8 =
      Render({(folder / "rgb8.tif").string(), "-o", (folder / "x.exr").string(), "--bits", "8"});
  EXPECT_EQ(png8.exit_code, 1);
  EXPECT_NE(png8.err.find("openexr files cannot hold 8 bits a channel"), std::string::npos) << png8.err;
  ToolResult exr =
      Render({(folder / "rgb8.tif").string(), "-o", (folder / "x.exr").string(), "--compression", "4"});
  EXPECT_EQ(exr.exit_code, 1);
  EXPECT_NE(exr.err.find("--compression applies to PNG and TIFF files"), std::string::npos) << exr.err;
  // Checked after all three refusals. The last two share x.exr, so one look covers both.
  EXPECT_FALSE(fs::exists(folder / "x.jpg"));
  EXPECT_FALSE(fs::exists(folder / "x.exr"));
}

// Other channels are kept or the write is refused naming them, never dropped unsaid.
TEST(PassThroughTest, OtherChannelsThatAnOutputCannotKeepAreNamedAndNothingIsWritten) {
  ScratchFolder folder;
  ImageSpec spec = Spec(40, 30, 6, TypeDesc::HALF, 3, false);
  spec.channelnames = {"R", "G", "B", "A", "Z", "mask"};
  spec.z_channel = 4;
  Write(folder / "in.exr", spec);
  struct Refusal {
    const char* output;
    std::vector<std::string> args;
    std::string why;
  };
  // The last row's output is OpenEXR, which could hold the channels; there it is the downsampling
  // that causes the refusal.
  const Refusal refusals[] = {
      {"out.png", {}, "png files keep colour and alpha only; write OpenEXR to keep them"},
      {"out.tif", {}, "tiff files keep colour and alpha only; write OpenEXR to keep them"},
      {"small.exr", {"--downsample", "2"}, "a downsampled render keeps colour and alpha only"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.output);
    std::vector<std::string> args = {(folder / "in.exr").string(), "-o", (folder / r.output).string(), "-q"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    ToolResult run = Render(args);
    // EXPECT rather than ASSERT, so that one wrong refusal does not hide the results of the
    // remaining rows.
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "wispfield: cannot write '" + (folder / r.output).string() +
                           "': the input's other channels (Z, mask) would be lost: " + r.why + "\n");
    EXPECT_FALSE(fs::exists(folder / r.output));
  }
  // Read through the image helper (signed samples), a file brings colour and alpha
  // alone: its other channel is not written as zeros in a file of the same format, nor
  // dropped by the general library's writers.
  Write(folder / "signed.tif", Spec(8, 6, 5, TypeDesc::INT16, 3));
  Write(folder / "five.tif", Spec(8, 6, 5, TypeDesc::UINT16, 3));
  struct Lost {
    const char* input;
    const char* output;
    const char* names;
    std::string why;
  };
  // The fifth channel is reported as "channel4" from the signed file but as "E1" from the unsigned
  // one. The signed file is refused even though its output is TIFF too.
  const Lost losses[] = {
      {"signed.tif", "out.tif", "channel4",
       "the tool keeps them only for TIFF and OpenEXR files it reads itself"},
      {"in.exr", "out.tga", "Z, mask", "tga files keep colour and alpha only; write OpenEXR to keep them"},
      {"five.tif", "out.exr", "E1", "openexr files keep colour and alpha only; write TIFF to keep them"},
  };
  for (const Lost& l : losses) {
    SCOPED_TRACE(l.input);
    const std::string output = (folder / l.output).string();
    // Amount 0 shows that the refusal does not depend on the effect changing pixels.
    ToolResult run = Render({(folder / l.input).string(), "-o", output, "--amount", "0", "-q"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "wispfield: cannot write '" + output + "': the input's other channels (" +
                           std::string(l.names) + ") would be lost: " + l.why + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

// A render that changes the pixels still keeps the channels the effect does not touch.
TEST(PassThroughTest, ARenderKeepsTheOtherChannelsAndChangesTheColour) {
  ScratchFolder folder;
  ImageSpec spec = Spec(40, 30, 5, TypeDesc::HALF, 3, false);
  spec.channelnames = {"R", "G", "B", "A", "Z"};
  spec.z_channel = 4;
  Write(folder / "in.exr", spec);
  ToolResult run =
      Render({(folder / "in.exr").string(), "-o", (folder / "out.exr").string(), "--amount", "9", "-q"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Read before = ReadBack(folder / "in.exr");
  const Read after = ReadBack(folder / "out.exr");
  // The loop below takes every fifth value as Z, which holds only while both files have the same
  // channels in the same order.
  ASSERT_EQ(after.spec.channelnames, before.spec.channelnames);
  ASSERT_EQ(after.values.size(), before.values.size());
  size_t colour_changed = 0;
  for (size_t i = 0; i < before.values.size(); ++i) {
    // Index 9 is Z of pixel 1, as 9 % 5 is 4 and 9 / 5 is 1. The other four positions are R, G, B
    // and A, so the count includes alpha.
    if (i % 5 == 4) {
      ASSERT_EQ(after.values[i], before.values[i]) << "Z of pixel " << i / 5;
    } else if (after.values[i] != before.values[i]) {
      ++colour_changed;
    }
  }
  // There are 40 x 30 x 5 = 6000 values, of which 4800 are not Z. More than 1500 of them must
  // differ, so a few stray changes do not pass for a render.
  EXPECT_GT(colour_changed, before.values.size() / 4);
}

// `cat in | wispfield render - -o - | cat > out` gives the file a render by name gives.
TEST(PassThroughTest, StandardInputAndOutputWorkInAPipe) {
  ScratchFolder folder;
  for (const char* name : {"in.png", "in.tif", "in.exr"}) {
    SCOPED_TRACE(name);
    Write(folder / name, Spec(37, 23, 4, name[4] == 'e' ? TypeDesc::HALF : TypeDesc::UINT8, 3));
    ToolResult named =
        Render({(folder / name).string(), "-o", (folder / ("named-" + std::string(name))).string(), "-q"});
    ASSERT_EQ(named.exit_code, 0) << named.err;
    const std::string piped = (folder / ("piped-" + std::string(name))).string();
    // cat at both ends makes the tool's input and output real pipes, which cannot be seeked as a
    // redirected file could. There is no -q, so any report the tool sent to standard output would
    // end up in the piped file.
    const std::string command = "cat '" + (folder / name).string() + "' | '" + testing::ToolPath() +
                                "' --plugin '" + WISPFIELD_MODULE_PATH + "' render - -o - | cat > '" + piped +
                                "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // A shell pipeline returns the status of its last command, here the second cat. The tool's own
    // result is judged by the bytes compared next.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // Neither run names a format for its output, so equality also means that standard output takes
    // the format of the piped input.
    EXPECT_EQ(ReadText(piped), ReadText(folder / ("named-" + std::string(name))));
  }
  // What is not PNG, TIFF or OpenEXR on standard input, or nothing, is refused.
  for (const char* feed : {"printf 'not an image'", "true"}) {
    SCOPED_TRACE(feed);
    // The tool now comes last in the pipeline, so the status below is its own. `true` prints
    // nothing and so feeds it an empty input.
    const std::string command = std::string(feed) + " | '" + testing::ToolPath() + "' --plugin '" +
                                WISPFIELD_MODULE_PATH + "' render - -o '" + (folder / "x.png").string() +
                                "' 2> '" + (folder / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // The feed starting with 't' is `true`, the empty one; the other sends text that matches no
    // image format.
    EXPECT_EQ(ReadText(folder / "err.txt"),
              std::string("wispfield: cannot read standard input: ") +
                  (feed[0] == 't' ? "empty" : "not a PNG, TIFF or OpenEXR image") + "\n");
    EXPECT_FALSE(fs::exists(folder / "x.png"));
  }
  // --format chooses standard output's format over the input's.
  ToolResult no_format = Render({(folder / "in.png").string(), "-o", "-", "--format", "exr", "-q"});
  EXPECT_EQ(no_format.exit_code, 0) << no_format.err;
  // These four bytes open every OpenEXR file. The input was a PNG, so they appear only if --format
  // took precedence.
  EXPECT_EQ(no_format.out.substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
}

// Files the tool would read only in part, or not at all, are refused with the reason,
// and nothing is written.
TEST(PassThroughTest, FilesReadOnlyInPartAreRefusedNamingWhatTheyHold) {
  ScratchFolder folder;
  {
    ImageSpec spec = Spec(8, 6, 1, TypeDesc::FLOAT);
    spec.channelnames = {"Z"};
    Write(folder / "depth.exr", spec);
  }
  {
    // Two parts.
    auto out = OIIO::ImageOutput::create((folder / "parts.exr").string());
    ImageSpec specs[2] = {Spec(8, 6, 3, TypeDesc::HALF), Spec(8, 6, 3, TypeDesc::HALF)};
    // These names have to reappear, in this order, in the refusal message.
    specs[0].attribute("name", "beauty");
    specs[1].attribute("name", "diffuse");
    // A multi-part OpenEXR file stores all its headers ahead of the pixels, so both specs are
    // declared in the first open.
    ASSERT_TRUE(out->open((folder / "parts.exr").string(), 2, specs)) << out->geterror();
    std::vector<float> zero(8 * 6 * 3);
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, zero.data()));
    // Moves on to the second part. AppendSubimage keeps the first, where a plain open would start
    // the file afresh.
    ASSERT_TRUE(out->open((folder / "parts.exr").string(), specs[1], OIIO::ImageOutput::AppendSubimage));
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, zero.data()));
    ASSERT_TRUE(out->close());
  }
  {
    auto out = OIIO::ImageOutput::create((folder / "pages.tif").string());
    ImageSpec specs[3] = {Spec(8, 6, 3, TypeDesc::UINT8), Spec(8, 6, 3, TypeDesc::UINT8),
                          Spec(8, 6, 3, TypeDesc::UINT8)};
    ASSERT_TRUE(out->open((folder / "pages.tif").string(), 3, specs)) << out->geterror();
    std::vector<uint8_t> zero(8 * 6 * 3);
    for (int page = 0; page < 3; ++page) {
      // The first open already stands at page 0, so only pages 1 and 2 are appended.
      if (page) {
        ASSERT_TRUE(
            out->open((folder / "pages.tif").string(), specs[page], OIIO::ImageOutput::AppendSubimage));
      }
      ASSERT_TRUE(out->write_image(TypeDesc::UINT8, zero.data()));
    }
    ASSERT_TRUE(out->close());
  }
  struct Refusal {
    const char* file;
    std::string message;
  };
  const Refusal refusals[] = {
      {"depth.exr", "no colour or alpha channel among its channels (Z)"},
      {"parts.exr",
       "holds 2 parts (beauty, diffuse); only single-part OpenEXR files are rendered (split it into one file "
       "a "
       "part)"},
      {"pages.tif",
       "holds 3 pages; only single-page TIFF files are rendered (split it into one file a page)"},
  };
  // A readable input for the --map runs, so that only the map can be the cause of their refusal.
  Write(folder / "in.png", Spec(8, 6, 3, TypeDesc::UINT8));
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.file);
    const std::string path = (folder / r.file).string();
    // Each file is tried as the image to render and then as the map; both must give the same
    // message with that file's path.
    for (bool as_map : {false, true}) {
      std::vector<std::string> args = {path, "-o", (folder / "out.png").string(), "-q"};
      if (as_map)
        args = {(folder / "in.png").string(), "--map", path, "-o", (folder / "out.png").string(), "-q"};
      ToolResult run = Render(args);
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(run.err, "wispfield: cannot read '" + path + "': " + r.message + "\n");
      // All six runs aim at the same out.png, so a file written by one of them would fail this
      // check from then on.
      EXPECT_FALSE(fs::exists(folder / "out.png"));
    }
  }
}

}  // namespace
}  // namespace wispfield::cli
