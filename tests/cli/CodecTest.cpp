// The in-process codecs against the general image library: every layout of PNG and
// TIFF files that both read gives the same host pixels at every depth, and what the
// codecs write reads back through the general library as the values they were given.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli/HostImage.h"
#include "cli/files/CodecFiles.h"
#include "cli/files/GeneralFiles.h"
#include "cli/files/ImageFiles.h"
#include "minihost/Host.h"
#include "tests/cli/TestImages.h"
#include "tests/cli/ToolRunner.h"

namespace wispfield::cli {
namespace {

namespace fs = std::filesystem;
using OIIO::TypeDesc;
using testing::ScratchFolder;

// This program is not beside the tool, where the image helper is looked for.
const bool kHelperNamed = ::setenv("WISPFIELD_IMAGEIO", WISPFIELD_IMAGEIO_PATH, 0) == 0;

struct Layout {
  const char* name;  // the file name, its extension the format
  int channels;
  TypeDesc type;
  bool associated = false;
  std::vector<std::pair<std::string, std::string>> text = {};  // attributes
  int tile = 0;
  std::vector<std::string> names = {};  // channel names, when not the library's own
  int origin = 0;                       // the data window's corner, at (origin, origin / 2)
};

// Noise over the whole range, with transparent and over-bright pixels for float.
std::vector<float> Noise(int width, int height, int channels, bool floating) {
  std::vector<float> values(static_cast<size_t>(width) * height * channels);
  uint32_t state = 99;
  for (size_t i = 0; i < values.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    float v = static_cast<float>(state >> 8) / 16777216.0f;
    if (floating && i % 11 == 0) v *= 4.0f;
    if (i % 13 == 0) v = 0.0f;
    values[i] = v;
  }
  return values;
}

void WriteLayout(const fs::path& path, const Layout& layout, int width, int height) {
  auto out = OIIO::ImageOutput::create(path.string());
  ASSERT_TRUE(out);
  OIIO::ImageSpec spec(width, height, layout.channels, layout.type);
  spec.alpha_channel = layout.channels == 2 || layout.channels >= 4 ? (layout.channels == 2 ? 1 : 3) : -1;
  if (!layout.associated) spec.attribute("oiio:UnassociatedAlpha", 1);
  for (const auto& [name, value] : layout.text) {
    if (name == "tiff:RowsPerStrip") {
      spec.attribute(name, std::stoi(value));
    } else {
      spec.attribute(name, value);
    }
  }
  if (layout.tile) spec.tile_width = spec.tile_height = layout.tile;
  if (!layout.names.empty()) spec.channelnames = layout.names;
  if (layout.names.size() == 5) spec.z_channel = 4;
  spec.x = layout.origin;
  spec.y = layout.origin / 2;
  spec.full_width = width + 2 * layout.origin;
  spec.full_height = height + layout.origin;
  const bool floating = layout.type == TypeDesc::FLOAT || layout.type == TypeDesc::HALF;
  const std::vector<float> values = Noise(width, height, layout.channels, floating);
  ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
  ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
  ASSERT_TRUE(out->close());
}

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {"grey8.png", 1, TypeDesc::UINT8},
      {"grey-alpha8.png", 2, TypeDesc::UINT8},
      {"rgb8.png", 3, TypeDesc::UINT8},
      {"rgba8.png", 4, TypeDesc::UINT8},
      {"grey16.png", 1, TypeDesc::UINT16},
      {"grey-alpha16.png", 2, TypeDesc::UINT16},
      {"rgb16.png", 3, TypeDesc::UINT16},
      {"rgba16.png", 4, TypeDesc::UINT16},
      {"rgba8.tif", 4, TypeDesc::UINT8},
      {"rgba8-associated.tif", 4, TypeDesc::UINT8, true},
      {"rgba16-associated.tif", 4, TypeDesc::UINT16, true},
      {"grey8.tif", 1, TypeDesc::UINT8},
      {"grey-alpha16.tif", 2, TypeDesc::UINT16},
      {"rgb16-lzw.tif", 3, TypeDesc::UINT16, false, {{"compression", "lzw"}}},
      {"rgba-float-zip.tif", 4, TypeDesc::FLOAT, false, {{"compression", "zip"}}},
      {"rgba-float-associated.tif", 4, TypeDesc::FLOAT, true},
      {"rgb-half.tif", 3, TypeDesc::HALF},
      {"rgba-float-planar-lzw.tif",
       4,
       TypeDesc::FLOAT,
       false,
       {{"compression", "lzw"}, {"tiff:planarconfig", "separate"}, {"tiff:RowsPerStrip", "7"}}},
      {"rgba8-planar.tif", 4, TypeDesc::UINT8, false, {{"tiff:planarconfig", "separate"}}},
      {"rgba16-tiled.tif", 4, TypeDesc::UINT16, false, {{"compression", "zip"}}, 16},
      {"rgb-float-tiled-planar.tif", 3, TypeDesc::FLOAT, false, {{"tiff:planarconfig", "separate"}}, 32},
      {"five8.tif", 5, TypeDesc::UINT8},
      {"double.tif", 4, TypeDesc::DOUBLE},
      {"uint32.tif", 3, TypeDesc::UINT32},
      {"rgba-half.exr", 4, TypeDesc::HALF, true, {}, 0, {}, 50},
      {"rgba-float-piz.exr", 4, TypeDesc::FLOAT, true, {{"compression", "piz"}}},
      {"rgb-half.exr", 3, TypeDesc::HALF},
      {"grey-alpha-half.exr", 2, TypeDesc::HALF, true, {}, 0, {"Y", "A"}},
      {"rgba-float-tiled.exr", 4, TypeDesc::FLOAT, true, {}, 32, {}, -7},
      {"depth-half.exr", 5, TypeDesc::HALF, true, {}, 0, {"R", "G", "B", "A", "Z"}},
      {"green-alone.exr", 1, TypeDesc::FLOAT, true, {}, 0, {"G"}},
  };
  return layouts;
}

std::string Describe(const HostImage& a, const HostImage& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.GetDepth() != b.GetDepth())
    return "size or depth";
  for (int y = 0; y < a.Height(); ++y) {
    for (int x = 0; x < a.Width(); ++x) {
      const PF_PixelFloat p = a.GetFloat(x, y), q = b.GetFloat(x, y);
      if (std::memcmp(a.Row(y) + x * PixelBytes(a.GetDepth()), b.Row(y) + x * PixelBytes(b.GetDepth()),
                      PixelBytes(a.GetDepth())) != 0) {
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(p.alpha) + " " +
               std::to_string(p.red) + " " + std::to_string(p.green) + " " + std::to_string(p.blue) + " vs " +
               std::to_string(q.alpha) + " " + std::to_string(q.red) + " " + std::to_string(q.green) + " " +
               std::to_string(q.blue);
      }
    }
  }
  return "";
}

// Sizes no multiple of the strips, tiles or bands, tall enough for several bands.
constexpr int kWidth = 45;
constexpr int kHeight = 301;

TEST(CodecTest, ReadsEveryLayoutAsTheGeneralLibraryDoesAtEveryDepth) {
  ScratchFolder folder;
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const fs::path path = folder / layout.name;
    WriteLayout(path, layout, kWidth, kHeight);
    for (std::optional<Depth> depth : {std::optional<Depth>(), std::optional<Depth>(Depth::k8),
                                       std::optional<Depth>(Depth::k16), std::optional<Depth>(Depth::k32)}) {
      SCOPED_TRACE(depth ? static_cast<int>(*depth) : 0);
      std::string error;
      std::shared_ptr<const SourceFile> source;
      ImageHeader ours_header, theirs_header;
      auto ours = ReadImageFile(path, depth, &ours_header, &error, 3, &source);
      ASSERT_TRUE(ours) << error;
      ASSERT_TRUE(source) << "not read in process";
      auto theirs = ReadWithImageLibrary(path, depth, &theirs_header, &error, 3);
      ASSERT_TRUE(theirs) << error;
      EXPECT_EQ(Describe(*ours, *theirs), "");
      EXPECT_EQ(ours_header.file_depth, theirs_header.file_depth);
      EXPECT_EQ(ours_header.width, theirs_header.width);
    }
  }
}

// At the file's own depth, what is read and written again without a change is the file
// as it was, value for value, in its own channels and type, including what the host
// cannot hold (16-bit values between its steps, associated colour, a fifth channel).
TEST(CodecTest, AnUnchangedImageIsWrittenBackAsItWasRead) {
  ScratchFolder folder;
  for (const Layout& layout : Layouts()) {
    SCOPED_TRACE(layout.name);
    const fs::path path = folder / layout.name;
    WriteLayout(path, layout, kWidth, kHeight);
    std::string error;
    std::shared_ptr<const SourceFile> source;
    auto image = ReadImageFile(path, std::nullopt, nullptr, &error, 0, &source);
    ASSERT_TRUE(image) << error;
    const fs::path back = folder / ("back-" + std::string(layout.name));
    OutputChoices choices;
    choices.source = source;
    ASSERT_TRUE(WriteImageFile(*image, back, &error, {}, nullptr, choices)) << error;
    const auto before = testing::ReadRaw<float>(path);
    const auto after = testing::ReadRaw<float>(back);
    EXPECT_EQ(after.channels, before.channels);
    TypeDesc before_type, after_type;
    testing::FileFormat(path, &before_type);
    testing::FileFormat(back, &after_type);
    // Doubles and 32-bit integers are read as float and stay float.
    if (before_type != TypeDesc::DOUBLE && before_type != TypeDesc::UINT32) {
      EXPECT_EQ(after_type, before_type);
      ASSERT_EQ(after.data.size(), before.data.size());
      for (size_t i = 0; i < before.data.size(); ++i)
        ASSERT_EQ(after.data[i], before.data[i]) << "value " << i;
    }
  }
}

// PNG written in bands holds the pixels the library's encoder writes, for every layout and
// a height no multiple of the bands; in bands, one thread and several write the same bytes.
TEST(CodecTest, PngWrittenInBandsOnSeveralThreadsHoldsTheSamePixels) {
  ScratchFolder folder;
  for (const char* name : {"grey8.png", "grey-alpha16.png", "rgb8.png", "rgba16.png"}) {
    SCOPED_TRACE(name);
    const auto layout = std::find_if(Layouts().begin(), Layouts().end(),
                                     [&](const Layout& l) { return std::string(l.name) == name; });
    ASSERT_NE(layout, Layouts().end());
    WriteLayout(folder / name, *layout, kWidth, kHeight);
    std::string error;
    std::shared_ptr<const SourceFile> source;
    auto image = ReadImageFile(folder / name, std::nullopt, nullptr, &error, 0, &source);
    ASSERT_TRUE(image) << error;
    OutputChoices one{source, "", 0, 6, 1};  // the library's encoder
    OutputChoices many{source, "", 0, -1, 4};
    OutputChoices alone{source, "", 0, -1, 1};
    ASSERT_TRUE(WriteImageFile(*image, folder / "one.png", &error, {}, nullptr, one)) << error;
    ASSERT_TRUE(WriteImageFile(*image, folder / "many.png", &error, {}, nullptr, many)) << error;
    ASSERT_TRUE(WriteImageFile(*image, folder / "alone.png", &error, {}, nullptr, alone)) << error;
    EXPECT_NE(testing::ReadText(folder / "one.png"), testing::ReadText(folder / "many.png"));  // two encoders
    EXPECT_EQ(testing::ReadText(folder / "alone.png"), testing::ReadText(folder / "many.png"));
    const auto a = testing::ReadRaw<uint16_t>(folder / "one.png");
    const auto b = testing::ReadRaw<uint16_t>(folder / "many.png");
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(b.data, testing::ReadRaw<uint16_t>(folder / name).data);
  }
}

// The rows are converted on several threads ahead of the encoder: with some pixels
// changed (the rest written back from the file's own values), every layout comes out
// byte for byte as one thread writes it, compressed or not, and the changed pixels as
// the host holds them.
TEST(CodecTest, RowsConvertedOnSeveralThreadsWriteTheFileOneThreadWrites) {
  ScratchFolder folder;
  constexpr int kTall = 700;  // eleven strips of 64 rows, the last one short
  for (const Layout& layout : Layouts()) {
    if (layout.tile != 0) continue;  // written in scanlines all the same
    SCOPED_TRACE(layout.name);
    const fs::path path = folder / layout.name;
    WriteLayout(path, layout, kWidth, kTall);
    std::string error;
    std::shared_ptr<const SourceFile> source;
    auto image = ReadImageFile(path, std::nullopt, nullptr, &error, 0, &source);
    ASSERT_TRUE(image) << error;
    for (int y = 0; y < kTall; y += 3) {
      for (int x = y % 5; x < kWidth; x += 5) image->SetFloat(x, y, {0.5f, 0.25f, 1.0f / 3.0f, 0.75f});
    }
    const std::string extension = fs::path(layout.name).extension().string();
    for (int compression : {-1, 1}) {
      if (compression == 1 && extension == ".exr") continue;  // keeps the input's
      SCOPED_TRACE(compression);
      std::string written[2];
      for (int threads : {1, 4}) {
        const fs::path out = folder / ("out-" + std::to_string(threads) + extension);
        const OutputChoices choices{source, "", 0, compression, threads};
        ASSERT_TRUE(WriteImageFile(*image, out, &error, {}, nullptr, choices)) << error;
        written[threads == 1 ? 0 : 1] = testing::ReadText(out);
      }
      EXPECT_EQ(written[0], written[1]);
      std::string unused;
      auto back = ReadImageFile(folder / ("out-4" + extension), image->GetDepth(), nullptr, &unused, 1);
      ASSERT_TRUE(back) << unused;
      const PF_PixelFloat changed = back->GetFloat(3, 3);
      const PF_PixelFloat expected = image->GetFloat(3, 3);
      if (layout.names.size() != 1) {  // not green alone
        EXPECT_NEAR(changed.red, expected.red, 1e-3);
      }
      if (layout.channels == 2 || layout.channels >= 4) {
        EXPECT_NEAR(changed.alpha, expected.alpha, 1e-3);
      }
    }
  }
}

// An uncompressed grey TIFF of one strip a row whose directory comes before its pixels,
// as some writers lay it out: cut short, its header still describes every strip.
std::string DirectoryFirstTiff(int width, int height, int bits, int sample_format) {
  std::string out = std::string("II*\0", 4);
  auto u16 = [&](uint32_t v) { out += static_cast<char>(v & 255), out += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  u32(8);
  const uint32_t row = static_cast<uint32_t>(width * bits / 8);
  const uint32_t entries = 10;
  const uint32_t offsets = 8 + 2 + 12 * entries + 4;
  const uint32_t counts = offsets + 4 * static_cast<uint32_t>(height);
  const uint32_t pixels = counts + 4 * static_cast<uint32_t>(height);
  u16(entries);
  auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    u16(tag), u16(type), u32(count);
    if (type == 3 && count == 1) {
      u16(value), u16(0);
    } else {
      u32(value);
    }
  };
  entry(256, 4, 1, static_cast<uint32_t>(width));
  entry(257, 4, 1, static_cast<uint32_t>(height));
  entry(258, 3, 1, static_cast<uint32_t>(bits));
  entry(259, 3, 1, 1);  // no compression
  entry(262, 3, 1, 1);  // grey
  entry(273, 4, static_cast<uint32_t>(height), offsets);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, 1);  // one row a strip
  entry(279, 4, static_cast<uint32_t>(height), counts);
  entry(339, 3, 1, static_cast<uint32_t>(sample_format));
  u32(0);
  for (int y = 0; y < height; ++y) u32(pixels + static_cast<uint32_t>(y) * row);
  for (int y = 0; y < height; ++y) u32(row);
  for (uint32_t i = 0; i < row * static_cast<uint32_t>(height); ++i) out += static_cast<char>(i * 7 % 251);
  return out;
}

// An uncompressed TIFF output stored while its image renders, rows told finished from
// several threads out of order: the file written after the render, byte for byte, at
// every depth and size (strips cut short, a single row), for sources whose values are
// kept; rows changed after their strip was stored have the file written again; an output
// never finished leaves nothing.
TEST(CodecTest, TiffStoredWhileRenderingIsTheFileStoredAfter) {
  ScratchFolder folder;
  // Told finished in chunks of three rows, shuffled, from four threads.
  auto tell = [](EarlyOutput* early, int height) {
    std::vector<int> chunks;
    for (int y = 0; y < height; y += 3) chunks.push_back(y);
    uint32_t state = 7;
    for (size_t i = chunks.size(); i > 1; --i) {
      state = state * 1664525u + 1013904223u;
      std::swap(chunks[i - 1], chunks[state % i]);
    }
    std::atomic<size_t> next{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (size_t k; (k = next.fetch_add(1)) < chunks.size();)
          early->RowsDone(chunks[k], std::min(height, chunks[k] + 3));
      });
    }
  };
  for (const char* name : {"rgba8.tif", "rgba16-associated.tif", "grey-alpha16.tif", "rgba-float-zip.tif",
                           "rgb-half.tif", "rgba16.png", "five8.tif"}) {
    const Layout& layout = *std::find_if(Layouts().begin(), Layouts().end(),
                                         [&](const Layout& l) { return std::string(l.name) == name; });
    for (int height : {700, 64, 1}) {
      SCOPED_TRACE(std::string(name) + ", " + std::to_string(height) + " rows");
      const fs::path path = folder / layout.name;
      WriteLayout(path, layout, kWidth, height);
      std::string error;
      std::shared_ptr<const SourceFile> source;
      auto image = ReadImageFile(path, std::nullopt, nullptr, &error, 0, &source);
      ASSERT_TRUE(image) << error;
      for (int y = 0; y < height; y += 3) {
        for (int x = y % 5; x < kWidth; x += 5) image->SetFloat(x, y, {0.5f, 0.25f, 1.0f / 3.0f, 0.75f});
      }
      for (int bits : {0, 8, 16, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const OutputChoices choices{source, "tiff", bits, -1, 4};
        const fs::path after = folder / "after.tif", during = folder / "during.tif";
        if (!WriteImageFile(*image, after, &error, {}, nullptr, choices)) {
          // A header the encoder refuses (five channels not all of the asked type) is
          // refused the normal way, with its message, and nothing is left.
          EXPECT_FALSE(EarlyOutput::Start(*image, during, choices)) << error;
          EXPECT_FALSE(fs::exists(during));
          continue;
        }
        std::unique_ptr<EarlyOutput> early = EarlyOutput::Start(*image, during, choices);
        ASSERT_TRUE(early);
        tell(early.get(), height);
        early->Stop();
        ASSERT_TRUE(early->Finish(*image, &error, {}, nullptr)) << error;
        EXPECT_EQ(testing::ReadText(during), testing::ReadText(after));

        // Every strip stored, then rows of the first and the last changed: the file holds
        // the rows as the render left them.
        const int strips = (height + 63) / 64;
        HostImage changed = *image;
        early = EarlyOutput::Start(changed, during, choices);
        ASSERT_TRUE(early);
        tell(early.get(), height);
        ASSERT_EQ(early->WaitWritten(strips), strips);
        changed.SetFloat(1, 0, {0.125f, 0.5f, 0.0625f, 1.0f});
        changed.SetFloat(kWidth - 1, height - 1, {1.0f, 0.0f, 0.75f, 0.5f});
        early->Stop();
        ASSERT_TRUE(early->Finish(changed, &error, {}, nullptr)) << error;
        ASSERT_TRUE(WriteImageFile(changed, after, &error, {}, nullptr, choices)) << error;
        EXPECT_EQ(testing::ReadText(during), testing::ReadText(after));

        // Given up part way (a cancelled render): nothing at the name, no temporary file.
        fs::remove(during);
        early = EarlyOutput::Start(*image, during, choices);
        ASSERT_TRUE(early);
        early->RowsDone(0, std::min(height, 64));
        EXPECT_EQ(early->WaitWritten(1), 1);
        early.reset();
        EXPECT_FALSE(fs::exists(during));
        for (const std::string& left : folder.Names()) EXPECT_NE(left.rfind(".wf-", 0), 0u) << left;
        fs::remove(after);
      }
      if (std::string(name) != "rgba8.tif") fs::remove(path);
    }
  }
  // Only uncompressed TIFF files are stored ahead.
  std::string error;
  auto image = ReadImageFile(folder / "rgba8.tif", std::nullopt, nullptr, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_FALSE(EarlyOutput::Start(*image, folder / "out.png", OutputChoices{}));
  EXPECT_FALSE(EarlyOutput::Start(*image, folder / "out.tif", OutputChoices{nullptr, "", 0, 1, 4}));
  EXPECT_FALSE(EarlyOutput::Start(*image, "-", OutputChoices{nullptr, "tiff", 0, -1, 4}));
  EXPECT_FALSE(EarlyOutput::Start(*image, folder / "missing" / "out.tif", OutputChoices{}));
}

// An effect that iterates into its output twice through the host, the second time
// writing rows the first finished, after the early writer has stored all of them: the
// file holds the second pass, as the file written after the render does.
struct Watched {
  EarlyOutput* output;  // waited for between the passes, until it has stored `strips`
  int strips;
};

template <int kPass>
PF_Err Pass(void*, A_long x, A_long y, PF_Pixel16* in, PF_Pixel16* out) {
  (void)in;
  *out = {static_cast<A_u_short>(kPass * 1000 + y), static_cast<A_u_short>(x * 7 % 32768),
          static_cast<A_u_short>(y * 13 % 32768), static_cast<A_u_short>(kPass)};
  return PF_Err_NONE;
}

PF_Err TwoPassEffect(PF_Cmd cmd, PF_InData* in_data, PF_OutData*, PF_ParamDef*[], PF_LayerDef* output,
                     void* extra) {
  if (cmd != PF_Cmd_RENDER) return PF_Err_NONE;
  if (PF_Err err =
          in_data->utils->iterate16(in_data, 0, output->height, nullptr, nullptr, nullptr, Pass<1>, output))
    return err;
  const Watched* watched = static_cast<const Watched*>(extra);
  if (watched->output->WaitWritten(watched->strips) != watched->strips) return PF_Err_INTERNAL_STRUCT_DAMAGED;
  // Rows in the middle of the first strip and the last, over the whole width.
  const PF_Rect area{0, 30, output->width, output->height - 3};
  return in_data->utils->iterate16(in_data, 0, output->height, nullptr, &area, nullptr, Pass<2>, output);
}

TEST(CodecTest, TiffStoredWhileAnEffectWritesRowsTwiceHoldsTheLastPass) {
  ScratchFolder folder;
  constexpr int kTall = 200;
  minihost::Host host(TwoPassEffect);
  host.SetThreads(4);
  HostImage image(kWidth, kTall, Depth::k16);
  const OutputChoices choices{nullptr, "", 0, -1, 4};
  std::unique_ptr<EarlyOutput> early = EarlyOutput::Start(image, folder / "during.tif", choices);
  ASSERT_TRUE(early);
  Watched watched{early.get(), (kTall + 63) / 64};
  host.SetRowsHandler(
      [&](const PF_EffectWorld*, A_long first, A_long last) { early->RowsDone(first, last); });
  ASSERT_EQ(host.Send(PF_Cmd_RENDER, image.World().get(), &watched), PF_Err_NONE);
  host.SetRowsHandler({});
  early->Stop();
  std::string error;
  ASSERT_TRUE(early->Finish(image, &error, {}, nullptr)) << error;
  ASSERT_TRUE(WriteImageFile(image, folder / "after.tif", &error, {}, nullptr, choices)) << error;
  EXPECT_EQ(testing::ReadText(folder / "during.tif"), testing::ReadText(folder / "after.tif"));
  EXPECT_EQ(image.PixelRow<PF_Pixel16>(40)[0].alpha, 2040);  // the second pass is the one kept
  EXPECT_EQ(folder.Names(), (std::vector<std::string>{"after.tif", "during.tif"}));
}

TEST(CodecTest, ATiffCutShortNamesTheRowsMissing) {
  ScratchFolder folder;
  struct Case {
    int bits;
    int format;
  };
  for (const Case& c : {Case{8, 1}, Case{32, 3}}) {
    SCOPED_TRACE(c.bits);
    const std::string whole = DirectoryFirstTiff(40, 30, c.bits, c.format);
    testing::WriteText(folder / "whole.tif", whole);
    std::string error;
    ASSERT_TRUE(ReadImageFile(folder / "whole.tif", std::nullopt, nullptr, &error)) << error;
    // Cut in half: the pixels of rows 10 on (8-bit, 40 bytes a row after 374 of header)
    // or 13 on (float, 160 bytes a row)
    // lie past the end.
    testing::WriteText(folder / "cut.tif", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(ReadImageFile(folder / "cut.tif", std::nullopt, nullptr, &error));
    EXPECT_EQ(error, "cannot read '" + (folder / "cut.tif").string() + "': the file ends early: rows " +
                         (c.bits == 8 ? "10" : "13") + " to 29 of 30 missing");
  }
}

}  // namespace
}  // namespace wispfield::cli
